/*
 * Turns a peer offer into OpenVPN profile text and checks profile text before it is given to the
 * core. build_config validates the offer, has ClientProfile::build write the text and stores it
 * with the device key in a Config. Config::content later runs the line check over the stored
 * profile and only then appends the key block. The values go into the text without escaping, so
 * the checks ahead of the formatting are what keep one value from becoming several directives.
 */
#include "qv/openvpn/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "qv/base/text.hpp"
#include "qv/tunnel/address.hpp"

namespace qv::openvpn {
namespace {

constexpr std::uint16_t kMinMtu = 576;
constexpr std::uint16_t kMaxMtu = 9000;
constexpr std::string_view kPemStart = "-----BEGIN ";

// The name lands unquoted in the verify-x509-name line, where a space or a line break would end
// the value early.
bool is_server_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// The explicit length 3 keeps the NUL in the searched set; a view made from the bare literal would
// stop before it. Angle brackets are refused because they could close the inline block early.
bool is_inline_pem(std::string_view text) {
  return text.starts_with(kPemStart) &&
         text.find_first_of(std::string_view("<>\0", 3)) == std::string_view::npos;
}

// Trimming leaves exactly one line break between the PEM text and each tag, whatever white space
// the offer carried.
void append_block(std::string& text, std::string_view name, std::string_view pem) {
  text += fmt::format("<{}>\n{}\n</{}>\n", name, base::trim_white_space(pem), name);
}

// "key" is absent on purpose of the check: content() adds the only key block itself, after the
// profile has passed, so a profile with its own "<key>" is refused.
constexpr std::array<std::string_view, 5> kInlineBlocks = {"ca", "cert", "tls-crypt-v2",
                                                           "tls-crypt", "tls-auth"};

// Directives that read files, add a second key or certificate, or weaken the profile.
constexpr std::array<std::string_view, 17> kRefusedDirectives = {"ca",
                                                                 "key",
                                                                 "cert",
                                                                 "pkcs12",
                                                                 "config",
                                                                 "tls-auth",
                                                                 "comp-lzo",
                                                                 "compress",
                                                                 "tls-crypt",
                                                                 "route-ipv6",
                                                                 "pull-filter",
                                                                 "tls-crypt-v2",
                                                                 "ifconfig-ipv6",
                                                                 "auth-user-pass",
                                                                 "allow-compression",
                                                                 "http-proxy-user-pass",
                                                                 "ignore-unknown-option"};

bool contains(auto list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

// Leading dashes go in pairs, so "--remote" counts as "remote" and "--ca" is refused like "ca". A
// line without white space is a name as a whole.
std::string_view directive_name(std::string_view line) {
  auto name = line.substr(0, line.find_first_of(" \t\v\f\r"));
  while (name.starts_with("--")) name.remove_prefix(2);
  return name;
}

// Walks the profile's lines; false as soon as one is refused or the text ends inside a block.
bool profile_accepted(std::string_view profile) {
  std::string_view open_block;  // empty outside a block
  int remotes = 0;
  while (!profile.empty()) {
    const auto end = profile.find('\n');
    auto line = profile.substr(0, end);
    // Without a final line break find gives npos; the rest is then the last line, and removing all
    // of it ends the loop.
    profile.remove_prefix(end == std::string_view::npos ? profile.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_white_space(line);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    // Inside a block only its own closing tag matters, so PEM lines are not taken for directives
    // and an opening tag there does not nest. For "ca" the closing tag "</ca>" has 2 + 3 = 5
    // characters.
    if (!open_block.empty()) {
      if (line.size() == open_block.size() + 3 && line.starts_with("</") &&
          line.substr(2, open_block.size()) == open_block && line.ends_with('>')) {
        open_block = {};
      }
      continue;
    }
    if (line.starts_with('<')) {
      const auto found = std::ranges::find_if(kInlineBlocks, [&](std::string_view name) {
        // The size test makes the match exact: "<ca>" has 2 + 2 = 4 characters, so a longer tag
        // that merely starts with "<ca" does not match.
        return line.size() == name.size() + 2 && line.substr(1, name.size()) == name &&
               line.ends_with('>');
      });
      if (found == kInlineBlocks.end()) return false;
      open_block = *found;
      continue;
    }
    const auto name = directive_name(line);
    if (contains(kRefusedDirectives, name)) return false;
    if (name == "remote") ++remotes;
  }
  // Zero remotes fail as well as two, and a block still open at the end fails because the appended
  // key would become part of it.
  return open_block.empty() && remotes == 1;
}

}  // namespace

std::optional<std::string> ClientProfile::build() const {
  // Both MTU limits are themselves allowed: 576 and 9000 pass, 575 and 9001 do not.
  if (port == 0 || mtu < kMinMtu || mtu > kMaxMtu || !is_server_name(server_name)) {
    return std::nullopt;
  }
  if (!is_inline_pem(ca) || !is_inline_pem(cert) || !is_inline_pem(tls_crypt_v2)) {
    return std::nullopt;
  }
  std::string text = fmt::format(
      "client\n"
      "dev tun\n"
      "remote {} {} {}\n"
      "nobind\n"
      "remote-cert-tls server\n"
      "verify-x509-name {} name\n"
      "tls-version-min 1.2\n"
      "data-ciphers AES-256-GCM:CHACHA20-POLY1305\n"
      "tun-mtu {}\n"
      "block-ipv6\n",
      address.to_string(), port, tcp ? "tcp-client" : "udp", server_name, mtu);
  append_block(text, "ca", ca);
  append_block(text, "cert", cert);
  append_block(text, "tls-crypt-v2", tls_crypt_v2);
  return text;
}

Config Config::make(std::string_view profile, std::string_view key) {
  return Config{base::SecureString(profile), base::SecureString(key), std::chrono::seconds(10)};
}

std::optional<base::SecureString> Config::content() const {
  const auto text = profile.view();
  const auto device_key = key.view();
  // A NUL would cut the text short for a reader of C strings. A profile of exactly
  // kMaxProfileBytes still passes.
  if (text.find('\0') != std::string_view::npos ||
      device_key.find('\0') != std::string_view::npos || text.size() > kMaxProfileBytes) {
    return std::nullopt;
  }
  if (!profile_accepted(text)) return std::nullopt;
  // A "</key>" inside the key would close the block early and let the rest be read as directives.
  if (!device_key.starts_with(kPemStart) || device_key.find("</key>") != std::string_view::npos) {
    return std::nullopt;
  }
  base::SecureString result;
  result.append(text);
  // The leading line break keeps the added directive off the profile's last line when that line
  // has no break of its own.
  result.append("\nblock-ipv6\n<key>\n");
  result.append(device_key);
  result.append("\n</key>\n");
  return result;
}

Result<Config, vpn::Error> build_config(const vpn::ProtocolDescriptor& target, std::uint16_t mtu,
                                        std::chrono::nanoseconds timeout) {
  const auto* offer = std::get_if<api::Transport::OpenVpn>(&target.transport.value);
  if (offer == nullptr) return unexpected(vpn::Error::Setup{"invalid OpenVPN descriptor"});
  if (!target.port || *target.port == 0) {
    return unexpected(vpn::Error::Setup{"invalid OpenVPN port"});
  }
  // The port must be in the list of the chosen protocol; one offered for UDP alone is refused when
  // tcp is set.
  const auto& ports = target.tcp ? offer->tcp_ports : offer->udp_ports;
  if (std::ranges::find(ports, *target.port) == ports.end()) {
    return unexpected(vpn::Error::Setup{"the OpenVPN port is not offered by the server"});
  }
  const auto address = tunnel::parse_ip_address(offer->address);
  if (!address) return unexpected(vpn::Error::Setup{"invalid OpenVPN address"});
  if (!target.client_key || target.client_key->empty()) {
    return unexpected(vpn::Error::Setup{"the OpenVPN device key is missing"});
  }
  // Positional initialisation: the order must follow the fields of ClientProfile, where several
  // neighbours are strings and a swap would still compile.
  const ClientProfile profile{*address, *target.port, target.tcp,  offer->server_name,
                              mtu,      offer->ca,    offer->cert, offer->tls_crypt_v2};
  auto text = profile.build();
  if (!text) return unexpected(vpn::Error::Setup{"the OpenVPN profile is invalid"});
  auto config = Config::make(*text, target.client_key->view());
  // Has to come after make, which reads this text. OPENSSL_cleanse is used because a plain memset
  // before destruction may be optimised away.
  OPENSSL_cleanse(text->data(), text->size());
  // Replaces the ten seconds that make sets.
  config.timeout = timeout;
  return config;
}

}  // namespace qv::openvpn
