/*
 * Tells whether a text is an absolute https URL with a host. Blanks and control characters around
 * it are dropped before ParsedUrl judges it, and ASCII case in the scheme does not matter.
 */
#include "qv/api/url.hpp"

#include <string>

#include "url/parsed_url.hpp"

namespace qv::api {

bool is_https_url(std::string_view text) {
  const auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outside(text.front())) text.remove_prefix(1);
  while (!text.empty() && outside(text.back())) text.remove_suffix(1);
  auto url = ParsedUrl::parse(text);
  if (!url || !url->host()) return false;
  std::string scheme = url->scheme();
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme == "https";
}

}  // namespace qv::api
