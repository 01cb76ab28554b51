/*
 * Keeps the routes of the addresses that split domains resolved to, each with the time it was last
 * seen, and stores them as JSON. `update` merges new addresses, ages out old routes and trims the
 * rest to what `routes_for` would select, so both follow one selection. The record belongs to one
 * exact domain list: another list gets no routes, and `update` starts over with it. A file that
 * cannot be opened or parsed loads as an empty record.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/json/codec.hpp"
#include "qv/json/value.hpp"
#include "qv/vpn_core/split.hpp"
#include "store/files.hpp"

namespace qv::vpn_core::split {
namespace {

constexpr std::string_view kResolvedLog = "qv_vpn_core::split";

// The route of one resolved address: an IPv4 address's /24 network, an IPv6 host prefix.
std::string route_text(const asio::ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    // An address ending in .77 gives a route ending in .0/24, so neighbours in one /24 share a
    // single map entry.
    bytes[3] = 0;
    return fmt::format("{}/24", asio::ip::address_v4(bytes).to_string());
  }
  // Without a scope: the route is the address alone.
  return fmt::format("{}/128", asio::ip::address_v6(address.to_v6().to_bytes()).to_string());
}

// Gives the first error, or nothing on success. A repeated route is an error rather than a silent
// overwrite, and entries read before a failure stay in `routes`.
std::optional<json::Error> read_routes(const json::Value& value,
                                       std::map<std::string, std::uint64_t>& routes) {
  if (value.kind() != json::Value::Kind::Object) return json::invalid_type(value, "a map");
  for (const auto& [route, time] : value.as_object()) {
    auto seen = json::read<std::uint64_t>(time);
    if (!seen) return std::move(seen.error());
    if (!routes.emplace(route, *seen).second) {
      return json::duplicate_field(route, time.position());
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<tunnel::IpPrefix> Resolved::routes_for(
    const std::vector<std::string>& for_domains) const {
  // The comparison includes the order: the same domains in another order count as a different
  // list.
  if (for_domains != domains) return {};
  std::vector<const std::pair<const std::string, std::uint64_t>*> newest;
  newest.reserve(routes.size());
  for (const auto& entry : routes) newest.push_back(&entry);
  // Newest first, ties in text order (the order of `routes`). No stable sort: libstdc++ 12's
  // uses std::get_temporary_buffer, which clang reports as deprecated in C++23.
  std::ranges::sort(newest, [](auto* a, auto* b) {
    return a->second != b->second ? a->second > b->second : a->first < b->first;
  });

  std::vector<std::pair<std::string_view, tunnel::IpPrefix>> taken;
  for (const auto* entry : newest) {
    // The cap counts only routes that parsed, so an unreadable entry does not use up a place.
    if (taken.size() == kMaxDomainRoutes) break;
    if (auto prefix = tunnel::IpPrefix::from_str(entry->first)) {
      taken.emplace_back(entry->first, *prefix);
    }
  }
  // Back to text order, so the result does not show the times. `update` relies on this: the same
  // routes with newer times compare equal.
  std::ranges::sort(taken, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<tunnel::IpPrefix> prefixes;
  prefixes.reserve(taken.size());
  for (const auto& [text, prefix] : taken) prefixes.push_back(prefix);
  return prefixes;
}

bool Resolved::update(const std::vector<std::string>& for_domains,
                      const std::vector<asio::ip::address>& addresses, std::uint64_t now) {
  // Taken before anything changes, for the comparison at the end. It is empty when the domain list
  // differs.
  const auto before = routes_for(for_domains);
  bool changed = false;
  if (for_domains != domains) {
    domains = for_domains;
    routes.clear();
    changed = true;
  }
  // A route that is already known only gets its time renewed.
  for (const auto& address : addresses) routes.insert_or_assign(route_text(address), now);

  // Clamped at zero because the unsigned subtraction would wrap. When `now` is the lifetime plus
  // 100, a route seen at 99 goes and one seen at 100 stays.
  const std::uint64_t oldest = now > kRouteLifeSeconds ? now - kRouteLifeSeconds : 0;
  std::erase_if(routes, [oldest](const auto& entry) { return entry.second < oldest; });

  // Routes over the cap or unreadable are dropped from the map too, so it cannot grow without
  // bound. Keys are matched against the printed prefix, so a key spelled differently from its
  // printed form also goes.
  const auto current = routes_for(domains);
  std::vector<std::string> kept;
  kept.reserve(current.size());
  for (const auto& prefix : current) kept.push_back(prefix.to_string());
  // `binary_search` needs sorted input, and the printed forms need not follow the order of the
  // keys.
  std::ranges::sort(kept);
  std::erase_if(routes, [&kept](const auto& entry) {
    return !std::ranges::binary_search(kept, entry.first);
  });
  // A new domain list counts as a change even when neither list has routes.
  return changed || routes_for(domains) != before;
}

void Resolved::save(const std::filesystem::path& path) const {
  // Replaced, not rewritten in place: a process killed mid-write leaves the old file whole.
  auto written = store_files::replace_text(path, to_json(*this));
  if (!written) {
    base::log::warn(kResolvedLog, "keeping the split domains' addresses: {}", written.error());
  }
}

std::string to_json(const Resolved& resolved) {
  json::Json routes = json::Json::object();
  for (const auto& [route, seen] : resolved.routes) routes[route] = seen;
  json::Json out = json::Json::object();
  out["domains"] = resolved.domains;
  out["routes"] = std::move(routes);
  return json::compact(out);
}

json::Result<Resolved> parse_resolved(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return unexpected(std::move(value.error()));
  auto reader = json::RecordReader::open(*value, "struct Resolved");
  if (!reader) return unexpected(std::move(reader.error()));
  Resolved resolved;
  reader->defaulted("domains", resolved.domains).custom("routes", false, [&](const auto& v) {
    return read_routes(v, resolved.routes);
  });
  auto done = reader->finish();
  if (!done) return unexpected(std::move(done.error()));
  return resolved;
}

Resolved load_resolved(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  auto resolved = parse_resolved(std::move(text).str());
  if (!resolved) return {};
  return std::move(*resolved);
}

}  // namespace qv::vpn_core::split
