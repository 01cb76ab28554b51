/*
 * Decides whether a URL may be opened, by a fixed list of schemes and a short check of what
 * follows the colon.
 */
#include "qv/webview/opener.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace qv::webview {

bool openable_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "mailto", "tel"};
  if (std::ranges::find(kSchemes, scheme) == kSchemes.end()) return false;
  const auto rest = url.substr(colon + 1);
  // A web address names a host; the others need something after the colon.
  if (scheme.starts_with("http")) return rest.starts_with("//") && rest.size() > 2;
  return !rest.empty() && std::ranges::none_of(rest, [](unsigned char c) { return c < 0x20; });
}

}  // namespace qv::webview
