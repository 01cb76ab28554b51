/*
 * Splits a URL reference into scheme, user info, host, port, path, query and fragment, and rejects
 * text whose parts hold characters they may not. The splitter cuts the fragment and query off the
 * end first, then takes the scheme and authority from the front; what remains is the path. Parts
 * are returned as written, with escapes left undecoded. An absent part stays unset, while one that
 * is present but empty is set to empty text.
 */
#include "qv/browser_core/url_reference.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace qv::browser_core {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a "%HH" escape.
bool is_encoded(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%4" the index 0 + 2 reaches the size 2 and
      // fails. In "a%2Fb" the digits are checked and skipped, and the loop goes on at "b".
      if (i + 2 >= text.size()) return false;
      if (!is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return false;
  return std::ranges::all_of(
      text, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// "[" IPv6address "]" or "[v" HEXDIG+ "." (unreserved / sub-delims / ":")+ "]".
bool is_ip_literal(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  const std::string inner(text.substr(1, text.size() - 2));
  if (!inner.empty() && (inner.front() == 'v' || inner.front() == 'V')) {
    const auto dot = inner.find('.');
    // At least one hex digit must stand between the "v" and the dot, and something after it.
    // "v1.a" has its dot at 2 and passes; "v.a" has it at 1 and fails.
    if (dot == std::string::npos || dot < 2 || dot + 1 == inner.size()) return false;
    if (!std::all_of(inner.begin() + 1, inner.begin() + static_cast<long>(dot), is_hex)) {
      return false;
    }
    return std::all_of(inner.begin() + static_cast<long>(dot) + 1, inner.end(),
                       [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
  }
  in6_addr address{};
  return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool split_authority(std::string_view authority, UrlReference& out) {
  // Splits at the last "@". An earlier one falls into the user info, where it is not allowed
  // unescaped, so "a@b@h" is rejected.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    if (!is_encoded(userinfo, ":")) return false;
    out.userinfo = std::string(userinfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // Brackets come first because an IPv6 address holds colons that would pass for the start of a
  // port. Only a port may follow the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    if (!is_ip_literal(host)) return false;
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return false;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (!is_encoded(host, "")) return false;
    // Leaves the port with its colon, or nothing: "h:80" gives the host "h" and leaves ":80".
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  out.host = std::string(host);
  if (!authority.empty()) {  // ":" port
    const auto port = authority.substr(1);
    // Digits are checked, not the range. "h:" gives an empty port, unlike "h", which leaves it
    // unset.
    if (!std::ranges::all_of(port, is_digit)) return false;
    out.port = std::string(port);
  }
  return true;
}

}  // namespace

std::optional<UrlReference> split_url_reference(std::string_view text) {
  UrlReference out;
  // The fragment goes first, since it may contain "?" itself: "p?q#f?g" has the fragment "f?g",
  // the query "q" and the path "p".
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    const auto fragment = text.substr(hash + 1);
    if (!is_encoded(fragment, ":@/?")) return std::nullopt;
    out.fragment = std::string(fragment);
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    const auto query = text.substr(question + 1);
    if (!is_encoded(query, ":@/?")) return std::nullopt;
    out.query = std::string(query);
    text = text.substr(0, question);
  }
  // A scheme is the text before the first ":" when no "/" comes earlier; a relative reference
  // whose first segment holds a ":" is not a reference at all (RFC 3986, 4.2).
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const auto slash = text.find('/');
    // "a:b/c" has its colon at 1 and its slash at 3, so "a" is the scheme. In "./a:b" the slash
    // comes first and the colon belongs to the path.
    if (slash == std::string_view::npos || colon < slash) {
      const auto scheme = text.substr(0, colon);
      if (!is_scheme(scheme)) return std::nullopt;
      out.scheme = std::string(scheme);
      text.remove_prefix(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    // The authority ends at the next slash, which stays with the path: "//h/p" gives "h" and "/p",
    // and "//h" an empty path.
    const auto end = text.find('/');
    if (!split_authority(text.substr(0, end), out)) return std::nullopt;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  if (!is_encoded(text, ":@/")) return std::nullopt;
  out.path = std::string(text);
  return out;
}

}  // namespace qv::browser_core
