/*
 * Splits links into parts, rewrites them into one plain spelling and looks up values in their
 * queries. parse_link and normalise_link both leave it to ParsedUrl to decide whether a link is
 * valid.
 */
#include "qv/api/link.hpp"

#include <algorithm>

#include "qv/api/form.hpp"
#include "url/parsed_url.hpp"

namespace qv::api {

Result<Link, std::string> parse_link(std::string_view text) {
  auto parsed = ParsedUrl::parse(text);
  if (!parsed) return unexpected(std::move(parsed.error()));
  return Link{std::string(text), parsed->scheme(), parsed->host(), parsed->path(), parsed->query()};
}

std::string normalise_link(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  const std::string_view scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first, so that a ? inside it is not taken for the start of a query.
  rest = rest.substr(0, rest.find('#'));
  const auto mark = rest.find('?');
  std::string_view before = rest.substr(0, mark);
  while (!before.empty() && before.front() == '/') before.remove_prefix(1);
  while (!before.empty() && before.back() == '/') before.remove_suffix(1);

  std::string plain(scheme);
  plain += "://";
  std::ranges::transform(before, std::back_inserter(plain), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (mark != std::string_view::npos) {
    plain += '?';
    plain += rest.substr(mark + 1);
  }
  // When the rewritten form doesn't parse, the caller gets the input back unchanged.
  if (!ParsedUrl::parse(plain)) return std::string(text);
  return plain;
}

std::optional<std::string> query_value(const std::optional<std::string>& query,
                                       std::string_view name) {
  if (!query) return std::nullopt;
  for (auto& [key, value] : form::decode_pairs(*query)) {
    // The first pair of that name wins: "a=1&a=2" gives "1" for a.
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace qv::api
