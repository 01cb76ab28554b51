/*
 * Builds the "set" requests for wireguard-go and judges its replies. Keys go through key_hex and
 * peer addresses through is_allowed_ip before they are joined into name=value lines, and the first
 * bad value gives an error instead of a partial text. peer_lines serves both the device and the
 * single-peer request, which add the "set=1" header and the closing empty line themselves.
 */
#include "uapi_text.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "qv/base/encoding.hpp"

namespace qv::local_service {
namespace {

constexpr std::size_t kKeyBytes = 32;

Result<std::string, std::string> peer_lines(const ServerPeer& peer) {
  auto key = key_hex(peer.public_key);
  if (!key) return unexpected("peer public key: " + key.error());
  // The public_key line has to come first, since it selects the peer that the following lines
  // apply to. With replace_allowed_ips the addresses below become the peer's whole list instead of
  // being added to the earlier one.
  std::string lines = "public_key=" + *key + "\nreplace_allowed_ips=true\n";
  for (const auto& allowed_ip : peer.allowed_ips) {
    if (!is_allowed_ip(allowed_ip)) {
      return unexpected("not an address with a prefix length: \"" + allowed_ip + "\"");
    }
    lines += "allowed_ip=" + allowed_ip + "\n";
  }
  return lines;
}

}  // namespace

Result<std::string, std::string> key_hex(std::string_view base64_key) {
  auto bytes = base::base64_decode(base64_key);
  if (!bytes) return unexpected("not a WireGuard key: " + base::describe(bytes.error()));
  if (bytes->size() != kKeyBytes) {
    return unexpected("not a WireGuard key: " + std::to_string(bytes->size()) + " bytes");
  }
  return base::hex_encode(*bytes);
}

bool is_allowed_ip(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string address(text.substr(0, slash));
  const std::string_view prefix = text.substr(slash + 1);
  unsigned length = 0;
  const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), length);
  // The whole suffix must be a number: "24x" stops early at the x, and "+8" does not parse at all.
  if (prefix.empty() || error != std::errc{} || end != prefix.data() + prefix.size()) return false;
  unsigned char buffer[16];
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return length <= 32;
  if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return length <= 128;
  return false;
}

Result<std::string, std::string> uapi_configure_device(std::string_view private_key,
                                                       std::uint16_t listen_port,
                                                       const std::vector<ServerPeer>& peers) {
  auto key = key_hex(private_key);
  if (!key) return unexpected("private key: " + key.error());
  std::string text = "set=1\nprivate_key=" + *key + "\nlisten_port=" + std::to_string(listen_port) +
                     "\nreplace_peers=true\n";
  for (const auto& peer : peers) {
    auto lines = peer_lines(peer);
    if (!lines) return unexpected(std::move(lines.error()));
    text += *lines;
  }
  return text + "\n";
}

Result<std::string, std::string> uapi_set_peer(const ServerPeer& peer) {
  auto lines = peer_lines(peer);
  if (!lines) return unexpected(std::move(lines.error()));
  return "set=1\n" + *lines + "\n";
}

Result<std::string, std::string> uapi_remove_peer(std::string_view public_key) {
  auto key = key_hex(public_key);
  if (!key) return unexpected("peer public key: " + key.error());
  return "set=1\npublic_key=" + *key + "\nremove=true\n\n";
}

bool uapi_answer_complete(std::string_view answer) {
  return answer.ends_with("\n\n");
}

Result<void, std::string> read_uapi_errno(std::string_view answer) {
  if (!answer.ends_with("\n\n")) return unexpected(std::string("an incomplete answer"));
  // "errno=0\n\n" becomes "errno=0", which has no newline left and is itself the last line; in a
  // longer answer the text after the last remaining newline is taken.
  answer.remove_suffix(2);
  const auto line_start = answer.rfind('\n');
  const std::string_view last =
      line_start == std::string_view::npos ? answer : answer.substr(line_start + 1);
  if (!last.starts_with("errno=")) return unexpected(std::string("an answer without errno"));
  if (last != "errno=0")
    return unexpected("the configuration was refused (" + std::string(last) + ")");
  return {};
}

}  // namespace qv::local_service
