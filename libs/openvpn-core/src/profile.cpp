/*
 * Parses a strict subset of OpenVPN's profile format in one pass over the lines. Outside a block,
 * a line is split by words() and judged by apply_directive(); inside one, lines are only compared
 * with the closing tag, and the text between goes to take_block(). The first line not accepted
 * ends parsing. The error is a tag or the line's first word, without its arguments, and Engine
 * puts it into the message it returns.
 */
#include "profile.hpp"

#include <algorithm>
#include <charconv>

#include "qv/base/text.hpp"

namespace qv::openvpn_core {
namespace {

using base::trim_white_space;

// Runs of spaces and tabs count as one separator, and quotes have no special meaning. The results
// are views into `line`, so its text must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> result;
  while (true) {
    line = trim_white_space(line);
    if (line.empty()) return result;
    const auto end = line.find_first_of(" \t");
    result.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return result;
    line.remove_prefix(end);
  }
}

template <class Number>
bool parse_number(std::string_view text, Number& value) {
  // The whole text must be the number: "1194x", an empty text and a value too large for Number all
  // fail.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string> split_ciphers(std::string_view list) {
  std::vector<std::string> result;
  while (!list.empty()) {
    const auto end = list.find(':');
    // Empty names are skipped, so "A::B:" gives A and B, and ":" gives an empty list, which the
    // caller refuses.
    if (auto name = list.substr(0, end); !name.empty()) result.emplace_back(name);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return result;
}

// One directive line into the profile; false when the line is not one this library speaks.
bool apply_directive(Profile& profile, const std::vector<std::string_view>& w) {
  const auto name = w[0];
  if (name == "client" || name == "nobind") return w.size() == 1;
  // The single `=` is intended: it sets the flag and yields true, and it runs only when the word
  // count fits.
  if (name == "block-ipv6") return w.size() == 1 && (profile.block_ipv6 = true);
  if (name == "dev") return w.size() == 2 && w[1] == "tun";
  if (name == "remote") {
    // A host already stored means a second remote line, which is refused. A line that fails
    // further down may have written the port already, but parse_profile() then discards the whole
    // profile.
    if (w.size() != 4 || !profile.remote_host.empty()) return false;
    if (!parse_number(w[2], profile.remote_port) || profile.remote_port == 0) return false;
    if (w[3] != "udp" && w[3] != "tcp-client") return false;
    profile.remote_host = std::string(w[1]);
    profile.tcp = w[3] == "tcp-client";
    return true;
  }
  if (name == "remote-cert-tls") {
    return w.size() == 2 && w[1] == "server" && (profile.require_server_eku = true);
  }
  if (name == "verify-x509-name") {
    if (w.size() != 3 || w[2] != "name") return false;
    profile.server_name = std::string(w[1]);
    return true;
  }
  if (name == "tls-version-min") return w.size() == 2 && (w[1] == "1.2" || w[1] == "1.3");
  if (name == "data-ciphers") {
    if (w.size() != 2) return false;
    profile.data_ciphers = split_ciphers(w[1]);
    return !profile.data_ciphers.empty();
  }
  if (name == "tun-mtu") {
    return w.size() == 2 && parse_number(w[1], profile.tun_mtu) && profile.tun_mtu >= 576 &&
           profile.tun_mtu <= 65535;
  }
  return false;
}

// Where the text of an inline block goes.
template <class Text>
bool take_block(Text& target, std::string_view content) {
  // Refuses a second block of the same kind. An empty block leaves the target empty, so the final
  // check in parse_profile() reports it as missing.
  if (!target.empty()) return false;
  target.assign(content);
  return true;
}

}  // namespace

std::expected<Profile, std::string> parse_profile(std::string_view text) {
  Profile profile;
  std::string block;            // the open block's name, empty outside
  std::size_t block_start = 0;  // where the open block's text starts
  std::size_t offset = 0;
  while (offset < text.size()) {
    // The last line may lack a newline: min() turns npos into the text's size, and the offset then
    // passes the end and stops the loop.
    const auto end = std::min(text.find('\n', offset), text.size());
    const auto line = trim_white_space(text.substr(offset, end - offset));
    const auto line_start = offset;
    offset = end + 1;
    if (!block.empty()) {
      // Comment signs and directives mean nothing inside a block, so such lines stay part of its
      // content.
      if (line != "</" + block + ">") continue;
      // The content runs up to the start of the closing tag's line, newlines included: in
      // "<ca>\nX\n</ca>" it is the 2 bytes from 5 to 7, "X\n".
      const auto content = text.substr(block_start, line_start - block_start);
      bool taken = false;
      if (block == "ca") taken = take_block(profile.ca_pem, content);
      if (block == "cert") taken = take_block(profile.cert_pem, content);
      if (block == "key") taken = take_block(profile.key_pem, content);
      if (block == "tls-crypt-v2") taken = take_block(profile.tls_crypt_v2_pem, content);
      if (!taken) return std::unexpected("<" + block + ">");
      block.clear();
      continue;
    }
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('<')) {
      const auto name = line.substr(1, line.size() - 1 - (line.ends_with('>') ? 1 : 0));
      // A name added here also needs its branch above, or the block is refused at its closing tag.
      constexpr std::string_view kBlocks[] = {"ca", "cert", "key", "tls-crypt-v2"};
      if (!line.ends_with('>') || std::ranges::find(kBlocks, name) == std::end(kBlocks)) {
        return std::unexpected(std::string(words(line)[0]));
      }
      block = std::string(name);
      block_start = offset;
      continue;
    }
    const auto w = words(line);
    if (!apply_directive(profile, w)) return std::unexpected(std::string(w[0]));
  }
  // A block still open at the end of the text had no closing tag and has swallowed the lines after
  // it.
  if (!block.empty()) return std::unexpected("<" + block + ">");
  if (profile.remote_host.empty()) return std::unexpected(std::string("remote"));
  // All four blocks are required, and the first one missing in this order is reported.
  for (const auto& [missing, name] : {std::pair{profile.ca_pem.empty(), "<ca>"},
                                      {profile.cert_pem.empty(), "<cert>"},
                                      {profile.key_pem.empty(), "<key>"},
                                      {profile.tls_crypt_v2_pem.empty(), "<tls-crypt-v2>"}}) {
    if (missing) return std::unexpected(std::string(name));
  }
  return profile;
}

}  // namespace qv::openvpn_core
