/*
 * Turns what the speed test host sends into progress fields, and makes the bytes to upload. The
 * information body is parsed strictly into an Info, which is then copied into the progress record;
 * download headers yield a server, and the tally of bytes per server yields the busiest one. The
 * payload comes from a seeded generator, so equal seeds give equal bytes.
 */
#include "qv/speed_test/wire.hpp"

#include <algorithm>

#include "qv/api/percent_decoding.hpp"
#include "qv/base/utf8.hpp"
#include "qv/json/codec.hpp"

namespace qv::speed_test {
namespace {

using api::percent_decoded;

using json::RecordReader;

std::optional<json::Error> read_server(const json::Value& value, std::optional<Info::Server>& out) {
  // No error is returned and `out` stays empty, so a null record reads like an absent one.
  if (value.is_null()) return std::nullopt;
  Info::Server server;
  auto reader = RecordReader::open(value, "InfoServer");
  if (!reader) return std::move(reader.error());
  reader->optional("code", server.code).optional("name", server.name);
  if (auto done = reader->finish(); !done) return std::move(done.error());
  out = std::move(server);
  return std::nullopt;
}

std::optional<json::Error> read_client(const json::Value& value, std::optional<Info::Client>& out) {
  if (value.is_null()) return std::nullopt;
  Info::Client client;
  auto reader = RecordReader::open(value, "InfoClient");
  if (!reader) return std::move(reader.error());
  reader->optional("ip", client.ip)
      .optional("city", client.city)
      .optional("country", client.country);
  if (auto done = reader->finish(); !done) return std::move(done.error());
  out = std::move(client);
  return std::nullopt;
}

bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 32 && byte <= 126) || byte == '\t';
  });
}

}  // namespace

Result<Info, std::string> parse_info(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return unexpected(value.error().text());
  Info info;
  auto reader = RecordReader::open(*value, "Info");
  if (!reader) return unexpected(reader.error().text());
  reader->custom("server", false, [&](const json::Value& v) { return read_server(v, info.server); })
      .custom("client", false, [&](const json::Value& v) { return read_client(v, info.client); });
  if (auto done = reader->finish(); !done) return unexpected(done.error().text());
  return info;
}

void apply_info(const Info& info, SpeedTestProgress& progress) {
  // A server without a code is passed over even if it has a name; one without a name shows its
  // code instead.
  if (info.server && info.server->code) {
    progress.server =
        SpeedTestServer{*info.server->code, info.server->name.value_or(*info.server->code)};
  }
  if (info.client) {
    // A client record without an address clears the one in the progress.
    progress.ip = info.client->ip;
    std::optional<std::string> place;
    for (const auto& part : {info.client->city, info.client->country}) {
      if (!part) continue;
      // City and country give "Berlin, DE"; with one of them missing the other stands alone,
      // without a comma.
      place = place ? *place + ", " + *part : *part;
    }
    progress.ip_place = std::move(place);
  }
}

std::optional<SpeedTestServer> colo_of(std::optional<std::string_view> colo,
                                       std::optional<std::string_view> colo_name) {
  if (!colo || !visible_ascii(*colo)) return std::nullopt;
  SpeedTestServer server{std::string(*colo), std::string(*colo)};
  // The raw header must be visible ASCII and its decoded form UTF-8; otherwise the name stays the
  // code set above.
  if (colo_name && visible_ascii(*colo_name)) {
    auto name = percent_decoded(*colo_name);
    if (base::is_utf8(name)) server.name = std::move(name);
  }
  return server;
}

std::optional<SpeedTestServer> busiest_server(const ServerTally& tally) {
  // On equal byte counts the first entry in the tally's order wins.
  const auto best = std::ranges::max_element(
      tally, [](const auto& a, const auto& b) { return a.second < b.second; });
  if (best == tally.end()) return std::nullopt;
  return SpeedTestServer{best->first.first, best->first.second};
}

std::uint64_t payload_seed(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0x9E3779B97F4A7C15ULL;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since);
  // The lowest bit keeps the seed from being zero, from which the shifts in make_payload would
  // produce nothing but zero bytes.
  return static_cast<std::uint64_t>(nanos.count()) | 1U;
}

std::string make_payload(std::uint64_t seed) {
  std::string payload(CHUNK_SIZE, '\0');
  std::uint64_t x = seed;
  for (auto& byte : payload) {
    x ^= x << 13;
    x ^= x >> 7;
    // The byte is taken between the second and third shift; taking it elsewhere changes the
    // payload. Seed 1 becomes 0x2001, then 0x2041, and gives 0x41.
    byte = static_cast<char>(x & 0xFF);
    x ^= x << 17;
  }
  return payload;
}

}  // namespace qv::speed_test
