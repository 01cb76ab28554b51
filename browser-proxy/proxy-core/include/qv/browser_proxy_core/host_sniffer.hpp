#pragma once

// Finds the destination host of a TCP stream in its first bytes: the server name of a TLS
// ClientHello, or for port 80 the Host header of an HTTP request. The bytes are hostile: every
// length is checked against the bytes given, and only the first TLS record is read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace qv::browser_proxy_core {

struct SniffResult {
  struct NeedMore {
    friend bool operator==(NeedMore, NeedMore) = default;
  };
  struct None {
    friend bool operator==(None, None) = default;
  };
  // A host name, always lower case; NeedMore: the bytes end before an answer; None: this
  // stream yields no name.
  std::variant<std::string, NeedMore, None> value;

  static SniffResult host(std::string name) { return {std::move(name)}; }
  static SniffResult needMore() { return {NeedMore{}}; }
  static SniffResult none() { return {None{}}; }

  const std::string* hostName() const { return std::get_if<std::string>(&value); }
  bool isNeedMore() const { return std::holds_alternative<NeedMore>(value); }
  bool isNone() const { return std::holds_alternative<None>(value); }
  friend bool operator==(const SniffResult&, const SniffResult&) = default;
};

namespace HostSniffer {
inline constexpr std::size_t maxBytes = 16384;
SniffResult sniff(std::span<const std::uint8_t> data, std::int64_t port);
}  // namespace HostSniffer

}  // namespace qv::browser_proxy_core
