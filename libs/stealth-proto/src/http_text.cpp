// The HTTP text helpers both halves of the upgrade share.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <string>

#include "ascii.hpp"
#include "qv/base/text.hpp"
#include "qv/base/utf8.hpp"
#include "qv/stealth_proto/upgrade.hpp"

namespace qv::stealth_proto::upgrade {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Measured after dns_name has dropped a trailing dot.
constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

// RFC 7230 tchar.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// No control byte but tab, and no DEL; bytes from 0x80 are allowed.
bool is_value_char(char c) {
  // Where char is signed, bytes from 0x80 are negative and would fail the comparison with 0x20
  // without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-';
}

// The hyphen may stand inside a label but not at either end. The emptiness test comes first
// because front() and back() need at least one character.
bool dns_label(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabel && label.front() != '-' &&
         label.back() != '-' && std::ranges::all_of(label, is_label_char);
}

// A DNS name with at most one trailing dot; dotted IPv4 addresses pass as names.
bool dns_name(std::string_view name) {
  // "example.com." is checked as "example.com". A lone "." becomes empty and fails on the next
  // line.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxName) return false;
  return base::for_each_piece(name, '.', dns_label);
}

bool ipv6_address(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise, so the text is copied
  // first. The parsed address is dropped; only success counts.
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// Nothing, or ":" and one or more digits.
bool optional_port(std::string_view rest) {
  return rest.empty() || (rest.starts_with(':') && all_digits(rest.substr(1)));
}

}  // namespace

// Splits at the first colon, so a value may hold further colons, as in "Host: a:80". A space is no
// token character, which refuses both "Host : a" and a continuation line that starts with a space.
// An empty value is accepted.
std::optional<Header> header(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto name = line.substr(0, colon);
  if (!std::ranges::all_of(name, is_token_char)) return std::nullopt;
  const auto value = trim_spaces_tabs(line.substr(colon + 1));
  if (!std::ranges::all_of(value, is_value_char)) return std::nullopt;
  return Header{name, value};
}

// The blank line must end the bytes and occur nowhere before that, so a body or a second head
// after the first one fails the parse. One bad header line fails the whole head.
std::optional<Head> Head::parse(std::string_view bytes) {
  if (!base::is_utf8(bytes) || !bytes.ends_with(kHeadEnd)) return std::nullopt;
  const auto text = bytes.substr(0, bytes.size() - kHeadEnd.size());
  if (text.find(kHeadEnd) != std::string_view::npos) return std::nullopt;

  // Without a line end the whole text is the start line, the loop is skipped and the head has no
  // headers.
  auto end = text.find(kLineEnd);
  Head head{text.substr(0, end), {}};
  while (end != std::string_view::npos) {
    const auto start = end + kLineEnd.size();
    end = text.find(kLineEnd, start);
    // The last line has no line end left, so npos as the length takes the rest. For "GET /
    // HTTP/1.1" and "Host: a", end is 14, start is 16 and the rest is the header. An empty line is
    // refused by header() because it has no colon.
    const auto parsed =
        header(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (!parsed) return std::nullopt;
    head.headers.push_back(*parsed);
  }
  return head;
}

// An absent header and a repeated one both give nothing, so a caller never has to choose between
// two values.
std::optional<std::string_view> Head::one(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& h : headers) {
    if (!ascii_iequals(h.name, name)) continue;
    if (found) return std::nullopt;
    found = h.value;
  }
  return found;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. Only the length test
// returns early, and it must come first, since both buffers are read for a.size() bytes.
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The callback returns false to stop at a match, and for_each_piece then reports false, hence the
// negation. "keep-alive, Upgrade" gives true.
bool lists_upgrade(std::string_view value) {
  return !base::for_each_piece(value, ',', [](std::string_view element) {
    return !ascii_iequals(trim_spaces_tabs(element), "upgrade");
  });
}

// Brackets select the IPv6 form: in "[::1]:443" close is 4, the address is the 3 characters after
// the bracket and ":443" is the rest. Otherwise the first colon starts the port, so a bare "::1"
// fails because ":1" is not all digits.
bool authority(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close != std::string_view::npos && ipv6_address(host.substr(1, close - 1)) &&
           optional_port(host.substr(close + 1));
  }
  const auto colon = host.find(':');
  if (colon != std::string_view::npos && !all_digits(host.substr(colon + 1))) return false;
  return dns_name(host.substr(0, colon));
}

}  // namespace qv::stealth_proto::upgrade
