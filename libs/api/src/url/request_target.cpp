/*
 * Reads an HTTP request target as a URL parser would once a fixed host stands before it.
 * read_request_target joins the two, strips and removes blanks and line breaks, checks the
 * authority, and only then resolves the path and escapes path and query. The authority needs its
 * check although its start is fixed, because the target is joined on without a separator and may
 * lengthen the host or add a port. A bad authority is the one error reported.
 */
#include "qv/api/request_target.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "qv/api/percent_decoding.hpp"

namespace qv::api {
namespace {

// No slash at the end: the target "8/x" turns the last number into 18, and ":80/x" adds a port.
constexpr std::string_view kBase = "127.0.0.1";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Bytes to escape in a path. The percent sign is not among them, so escapes that the target
// already holds are not encoded twice.
bool in_path_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

// Unlike the path set, this one holds the single quote and lets ?, the backtick and braces
// through.
bool in_query_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

template <class InSet>
std::string percent_encoded(std::string_view text, InSet in_set) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

// Only `text` is folded, so `lower` must be given in lower case.
bool equals_lower(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

bool is_single_dot(std::string_view piece) {
  return piece == "." || equals_lower(piece, "%2e");
}

// Escaped dots count too, otherwise "/a/%2E%2E/b" would keep its segments instead of becoming
// "/b".
bool is_double_dot(std::string_view piece) {
  return piece == ".." || equals_lower(piece, ".%2e") || equals_lower(piece, "%2e.") ||
         equals_lower(piece, "%2e%2e");
}

// Meant for a decoded host: a % that is still there after decoding is refused as well.
bool forbidden_in_domain(unsigned char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c < 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One IPv4 part: decimal, 0x hex or 0-led octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // The prefix sets the radix and is then cut off: "0x1f" gives 31, "010" gives 8, "08" gives
  // none, and a lone "0" stays decimal. A bare "0x" gives 0, as no digit is left to refuse.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Holding the value at 2^32 keeps a long number from wrapping round to a small one, while
    // later characters are still checked as digits.
    if (value > 0xffffffffULL) value = 0x100000000ULL;  // out of range either way
  }
  return value;
}

// The result has at least one part, even for an empty host, so callers may use back(). One final
// dot is dropped: "a.b." gives a and b.
std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Decides whether a host has to pass as IPv4. Plain digits are enough, even "09", which is no
// valid octal number; such a host is then refused by valid_ipv4 rather than taken for a name.
bool ends_in_a_number(const std::vector<std::string_view>& parts) {
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last).has_value();
}

bool valid_ipv4(const std::vector<std::string_view>& parts) {
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return false;
    const auto value = ipv4_number(parts[i]);
    if (!value) return false;
    // The last part fills the bytes that the others leave: up to 255 with four parts, 2^24 - 1
    // with two and 2^32 - 1 with one. The limit of four parts above keeps the shift in range.
    const std::uint64_t limit = i + 1 < parts.size() ? 255 : (1ULL << (8 * (5 - parts.size()))) - 1;
    if (*value > limit) return false;
  }
  return true;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    return host.size() > 2 && host.back() == ']' &&
           std::ranges::all_of(host.substr(1, host.size() - 2),
                               [](char c) { return hex_value(c) >= 0 || c == ':' || c == '.'; });
  }
  // Decoded first, so that an escaped character is judged as the character it stands for.
  const std::string decoded = percent_decoded(host);
  if (std::ranges::any_of(
          decoded, [](char c) { return forbidden_in_domain(static_cast<unsigned char>(c)); })) {
    return false;
  }
  const auto parts = dot_parts(decoded);
  return !ends_in_a_number(parts) || valid_ipv4(parts);
}

bool valid_port(std::string_view port) {
  if (port.empty()) return true;
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Leading zeros don't count, so "00080" is port 80. Testing the length before the conversion
  // keeps stoul from throwing on a very long number.
  const auto first = port.find_first_not_of('0');
  return first == port.npos ||
         (port.size() - first <= 5 && std::stoul(std::string(port.substr(first))) <= 65535);
}

bool valid_authority(std::string_view authority) {
  // What stands before the last @ is user information, so for the target "@b/x" the host checked
  // is b.
  if (const auto at = authority.rfind('@'); at != authority.npos) {
    authority.remove_prefix(at + 1);
    // front() below needs a byte. The fixed host supplies one, except when an @ has cut it off.
    if (authority.empty()) return false;
  }
  std::size_t colon = authority.npos;
  // An IPv6 literal holds colons itself, so only one right after the closing bracket may start the
  // port.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == authority.npos) return false;
    if (close + 1 < authority.size() && authority[close + 1] != ':') return false;
    colon = close + 1 < authority.size() ? close + 1 : authority.npos;
  } else {
    colon = authority.find(':');
  }
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = colon == authority.npos ? "" : authority.substr(colon + 1);
  return valid_host(host) && valid_port(port);
}

// Keeps the segments as a stack: "/a/./b/../c" gives "/a/c". A dot piece at the end leaves an
// empty segment, which becomes the final slash, so "/a/b/.." gives "/a/".
std::string resolved_path(std::string_view text) {
  std::vector<std::string> segments;
  if (!text.empty()) {
    // The byte removed is a separator: the authority ends at a slash, a backslash, ? or #, and the
    // caller has cut the text before the last two.
    text.remove_prefix(1);
    while (true) {
      const auto end = std::ranges::find_if(text, is_separator);
      const bool last = end == text.end();
      const std::string_view piece(text.begin(), end);
      if (is_double_dot(piece)) {
        // At the root there is nothing left to remove, and the piece is ignored.
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(piece)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(percent_encoded(piece, in_path_set));
      }
      if (last) break;
      text.remove_prefix(piece.size() + 1);
    }
  }
  if (segments.empty()) return "/";
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path;
}

}  // namespace

Result<RequestTarget, std::string> read_request_target(std::string_view target) {
  std::string text(kBase);
  text += target;
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
  // Has to come before any splitting, since a tab or line break may stand inside a piece: ".",
  // tab, "." must be read as "..".
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });

  const std::string_view input = text;
  const auto authority_end = input.find_first_of("/\\?#");
  if (!valid_authority(input.substr(0, authority_end))) {
    return unexpected(std::string("the target's host or port is not valid"));
  }
  std::string_view rest = authority_end == input.npos ? "" : input.substr(authority_end);
  // Cut before the search for ?, so that "/a#b?c" has no query.
  if (const auto hash = rest.find('#'); hash != rest.npos) rest = rest.substr(0, hash);

  RequestTarget read;
  const auto mark = rest.find('?');
  read.path = resolved_path(rest.substr(0, mark));
  // A bare ? sets an empty query; without one the field is left alone.
  if (mark != rest.npos) read.query = percent_encoded(rest.substr(mark + 1), in_query_set);
  return read;
}

}  // namespace qv::api
