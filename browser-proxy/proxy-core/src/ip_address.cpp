/*
 * Turns text into an IPv4 or IPv6 address, accepting brackets and an IPv6 zone around what
 * inet_pton understands.
 */
#include "qv/browser_proxy_core/ip_address.hpp"

#include <arpa/inet.h>

#include <string>

namespace qv::browser_proxy_core {

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // Split once at "%", empty pieces dropped, the first piece kept.
  if (const auto percent = text.find('%'); percent != std::string_view::npos) {
    // "fe80::1%en0" is parsed as "fe80::1", because the address bytes have no room for a zone.
    const auto before = text.substr(0, percent);
    const auto after = text.substr(percent + 1);
    if (!before.empty()) {
      text = before;
    } else if (!after.empty()) {
      text = after;
    }
  }
  const std::string terminated(text);
  if (terminated.find('\0') != std::string::npos) return std::nullopt;
  V4 v4{};
  if (inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1) return IPAddress(v4);
  V6 v6{};
  if (inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1) return IPAddress(v6);
  return std::nullopt;
}

}  // namespace qv::browser_proxy_core
