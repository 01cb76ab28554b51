/*
 * Writes a TunnelConfig as UAPI set text, the interface lines first and then those of its single
 * peer. The two parts can be built separately or joined by settings(). The text is assembled in
 * base::SecureString because it carries the private key, and the preshared key if there is one, as
 * hex.
 */
#include <fmt/format.h>

#include "key_hex.hpp"
#include "qv/tunnel/uapi.hpp"

namespace qv::tunnel {
namespace {

void append_line(base::SecureString& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('=');
  out.append(value);
  out.push_back('\n');
}

void append_key_line(base::SecureString& out, std::string_view name, const Key& key) {
  out.append(name);
  out.push_back('=');
  append_hex(out, key);
  out.push_back('\n');
}

// Room for every line, so the text never moves while it is written.
std::size_t peer_text_size(const TunnelConfig& config) {
  constexpr std::size_t kFixedLines = 4 * 80 + 64 + 32;
  constexpr std::size_t kAllowedIpLine = 64;
  return kFixedLines + config.allowed_ips.size() * kAllowedIpLine;
}

}  // namespace

base::SecureString interface_settings(const TunnelConfig& config,
                                      std::optional<std::uint32_t> fwmark) {
  base::SecureString out;
  // The longest text fits: 77 characters for the private key line, 18 for a ten-digit fwmark and
  // 19 for replace_peers make 114.
  out.reserve(128);
  append_key_line(out, "private_key", config.private_key);
  if (fwmark) append_line(out, "fwmark", fmt::format("{}", *fwmark));
  // Stands before any peer line, so the old peers are dropped before the new one is added.
  append_line(out, "replace_peers", "true");
  return out;
}

base::SecureString peer_settings(const TunnelConfig& config) {
  base::SecureString out;
  out.reserve(peer_text_size(config));
  // Must come first in this part: it selects the peer that the following lines describe.
  append_key_line(out, "public_key", config.public_key);
  if (config.preshared_key) append_key_line(out, "preshared_key", *config.preshared_key);
  append_line(out, "endpoint", config.endpoint.to_string());
  append_line(out, "persistent_keepalive_interval", fmt::format("{}", config.persistent_keepalive));
  // Makes the allowed_ip lines below replace the peer's list instead of adding to it.
  append_line(out, "replace_allowed_ips", "true");
  for (const auto& prefix : config.allowed_ips) append_line(out, "allowed_ip", prefix.to_string());
  return out;
}

base::SecureString settings(const TunnelConfig& config, std::optional<std::uint32_t> fwmark) {
  const auto interface_part = interface_settings(config, fwmark);
  const auto peer_part = peer_settings(config);
  base::SecureString out;
  out.reserve(interface_part.size() + peer_part.size());
  out.append(interface_part.view());
  out.append(peer_part.view());
  return out;
}

}  // namespace qv::tunnel
