/*
 * Finds the contents of inline elements of one tag name, such as script or style, by scanning the
 * HTML text without building a tree. Each opening tag is read attribute by attribute to find its
 * end and whether it has a src; the text up to the closing tag is then kept or skipped. The
 * results are views into the caller's HTML, which must outlive them.
 */
#include "inline_blocks.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace qv::webview {
namespace {

// The cast matters: tolower is undefined for negative values, which bytes above 127 can be.
char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
bool space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  auto it =
      std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), needle.begin(),
                  needle.end(), [](char a, char b) { return lower(a) == lower(b); });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

struct OpeningTag {
  // Stays npos when the text ends inside the tag.
  std::size_t end = std::string_view::npos;  // just past its ">"
  bool has_src = false;
};

// Reads the attributes from just after the tag name up to the closing ">".
OpeningTag read_opening_tag(std::string_view html, std::size_t at) {
  OpeningTag tag;
  while (at < html.size()) {
    char c = html[at];
    if (c == '>') {
      tag.end = at + 1;
      return tag;
    }
    if (space(c) || c == '/') {
      ++at;
      continue;
    }
    std::string name;
    while (at < html.size() && !space(html[at]) && html[at] != '=' && html[at] != '>') {
      name += lower(html[at++]);
    }
    if (name == "src") tag.has_src = true;
    if (at < html.size() && html[at] == '=') {
      ++at;
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        // Jumps over the whole quoted value, so a ">" inside it does not end the tag.
        auto close = html.find(html[at], at + 1);
        if (close == std::string_view::npos) return tag;
        at = close + 1;
      } else {
        while (at < html.size() && !space(html[at]) && html[at] != '>') ++at;
      }
    }
  }
  return tag;
}

}  // namespace

std::vector<std::string_view> inline_blocks(std::string_view html, std::string_view tag) {
  std::vector<std::string_view> blocks;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag);
  std::size_t at = 0;
  while ((at = find_ci(html, open, at)) != std::string_view::npos) {
    const std::size_t after_name = at + open.size();
    // The name must end here: "<scripts>" is passed over when looking for "script".
    if (after_name >= html.size() || !(space(html[after_name]) || html[after_name] == '>')) {
      at = after_name;
      continue;
    }
    auto opening = read_opening_tag(html, after_name);
    if (opening.end == std::string_view::npos) break;
    auto end = find_ci(html, close, opening.end);
    if (end == std::string_view::npos) break;
    // An element with a src is skipped, but an empty inline one still yields an empty view.
    if (!opening.has_src) blocks.push_back(html.substr(opening.end, end - opening.end));
    at = end + close.size();
  }
  return blocks;
}

}  // namespace qv::webview
