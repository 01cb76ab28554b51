/*
 * Finds the host name a client asks for in the first bytes it sends, from the Host header on port
 * 80 and from the TLS server name on other ports. sniff() cuts the data to maxBytes and hands it
 * to one of two parsers, which answer with a host, with none, or with a request for more bytes.
 * The caller passes the stream from its first byte again, longer each time; no state is kept
 * between calls. Once maxBytes have arrived the parsers no longer ask for more, so the sniffing
 * ends.
 */
#include "qv/browser_proxy_core/host_sniffer.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::browser_proxy_core {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool host_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

SniffResult host_or_none(std::string_view name) {
  // The accepted length is 1 to 253 characters.
  if (name.empty() || name.size() >= 254) return SniffResult::none();
  // Letters, digits, '-' and '.' only: a name with an underscore, a space or a non-ASCII byte
  // gives none instead of being repaired.
  if (!std::ranges::all_of(name,
                           [](char c) { return host_character(static_cast<unsigned char>(c)); }))
    return SniffResult::none();
  std::string out(name);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return SniffResult::host(std::move(out));
}

// Reads inside [0, end) of the bytes; every read is checked against `end`.
class Reader {
 public:
  // The end must not exceed the data size, since the reads compare against the end alone.
  Reader(Bytes data, std::size_t end) : data_(data), end_(end) {}
  std::optional<std::size_t> u8(std::size_t at) const {
    if (at >= end_) return std::nullopt;
    return data_[at];
  }
  std::optional<std::size_t> u16(std::size_t at) const {
    if (at + 2 > end_) return std::nullopt;
    return (std::size_t{data_[at]} << 8) | data_[at + 1];
  }
  std::optional<std::size_t> u24(std::size_t at) const {
    if (at + 3 > end_) return std::nullopt;
    return (std::size_t{data_[at]} << 16) | (std::size_t{data_[at + 1]} << 8) | data_[at + 2];
  }
  std::optional<std::string_view> bytes(std::size_t at, std::size_t n) const {
    // Subtracting after the first test cannot wrap around, and it avoids the overflow that at + n
    // could have.
    if (at > end_ || end_ - at < n) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(data_.data()) + at, n);
  }
  std::size_t end() const { return end_; }

 private:
  Bytes data_;
  std::size_t end_;
};

// Walks a TLS ClientHello field by field, with positions counted from the start of the record. The
// reads dereferenced with * rely on the length test just before them, so the two must stay
// together.
SniffResult clientHello(Bytes data) {
  const std::size_t n = data.size();
  if (n < 5) return SniffResult::needMore();
  if (data[0] != 22 || data[1] != 3) return SniffResult::none();
  // The record header is 5 bytes, its last two holding the payload length: 0x02 0x00 there gives a
  // record end of 5 + 512 = 517.
  const std::size_t record_end = 5 + ((std::size_t{data[3]} << 8) | data[4]);
  // Below maxBytes an incomplete record waits for the rest. At maxBytes the parser works with what
  // it has, as the server name may already be inside.
  if (n <= HostSniffer::maxBytes - 1 && n < record_end) return SniffResult::needMore();
  const Reader r(data, std::min(record_end, n));
  const std::size_t end = r.end();
  // Byte 5 is the handshake type, 1 for ClientHello. The 24-bit length after it only has to be
  // present; its value is not used.
  if (end < 6 || data[5] != 1 || !r.u24(6)) return SniffResult::none();
  if (end <= 43) return SniffResult::none();
  // Byte 43 follows 5 bytes of record header, 4 of handshake header, 2 of version and 32 of
  // random, and holds the session id length. With a 32-byte id p is 76; 32 bytes of cipher suites
  // move it to 110, one compression method to 112, and the first extension starts at 114.
  std::size_t p = 44 + *r.u8(43);
  if (p > end || p + 2 > end) return SniffResult::none();
  p = p + 2 + *r.u16(p);
  if (end <= p) return SniffResult::none();
  p = p + 1 + *r.u8(p);
  if (p > end || p + 2 > end) return SniffResult::none();
  // The declared extension block may run past a truncated record, so the nearer end wins.
  const std::size_t extensions_end = std::min(p + 2 + *r.u16(p), end);
  std::size_t q = p + 2;
  while (true) {
    if (q + 4 > extensions_end) return SniffResult::none();
    const std::size_t type = *r.u16(q);
    const std::size_t length = *r.u16(q + 2);
    if (type != 0) {
      // Each extension has a 4-byte header, so q grows even when the length is zero and the loop
      // ends.
      q = q + 4 + length;
      if (q > end) return SniffResult::none();
      continue;
    }
    // Within server_name, 2 bytes of list length follow the header, then the name type at q + 6,
    // the name length at q + 7 and the name at q + 9. Only the first entry is read, and only type
    // 0, a host name.
    if (q + 6 >= end) return SniffResult::none();
    if (*r.u8(q + 6) != 0) return SniffResult::none();
    if (q + 9 > end) return SniffResult::none();
    const auto name = r.bytes(q + 9, *r.u16(q + 7));
    if (!name) return SniffResult::none();
    return host_or_none(*name);
  }
}

// Latin-1 decodes every byte; the name check only admits ASCII either way, so the decoded text
// only matters for finding the header lines.
bool space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0xA0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

SniffResult httpHost(Bytes data, bool complete) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // Headers are judged only once the blank line has arrived, so a Host line cut in half is not
    // taken for the full name.
    return complete ? SniffResult::none() : SniffResult::needMore();
  }
  std::string_view head = text.substr(0, head_end);
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto cut = head.find("\r\n");
    const auto line = head.substr(0, cut);
    if (!line.empty()) lines.push_back(line);
    if (cut == std::string_view::npos) break;
    head.remove_prefix(cut + 2);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    while (line.starts_with(':')) line.remove_prefix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    if (value.empty()) continue;
    auto name = trimmed(line.substr(0, colon));
    std::string lowered(name);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (lowered != "host") continue;
    value = trimmed(value);
    if (value.starts_with('[')) return SniffResult::none();
    // The first Host header with a value decides, without its port: "Host: Example.com:8080" gives
    // "example.com".
    return host_or_none(value.substr(0, value.find(':')));
  }
  return SniffResult::none();
}

}  // namespace

SniffResult HostSniffer::sniff(std::span<const std::uint8_t> data, std::int64_t port) {
  const auto taken = data.first(std::min(data.size(), maxBytes));
  if (port == 80) return httpHost(taken, data.size() >= maxBytes);
  return clientHello(taken);
}

}  // namespace qv::browser_proxy_core
