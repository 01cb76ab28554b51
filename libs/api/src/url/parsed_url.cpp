/*
 * Wraps a libcurl URL handle. parse returns an object only once libcurl has accepted the text, and
 * the getters all read through part, which copies libcurl's string and frees it. text_with_query
 * edits a duplicate, so the object itself doesn't change.
 */
#include "url/parsed_url.hpp"

#include <cstdlib>

namespace qv::api {
namespace {

std::string url_error(CURLUcode code) {
  return curl_url_strerror(code);
}

}  // namespace

Result<ParsedUrl, std::string> ParsedUrl::parse(std::string_view text) {
  curl::Url url(curl_url());
  if (!url) return unexpected(url_error(CURLUE_OUT_OF_MEMORY));
  // libcurl needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return unexpected(url_error(rc));
  }
  return ParsedUrl(std::move(url));
}

std::optional<std::string> ParsedUrl::part(CURLUPart which, unsigned flags) const {
  char* value = nullptr;
  // libcurl reports an absent part as an error code, so a failure here reads as "not there".
  if (curl_url_get(url_.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string ParsedUrl::scheme() const {
  return part(CURLUPART_SCHEME, 0).value_or("");
}

std::optional<std::string> ParsedUrl::host() const {
  return part(CURLUPART_HOST, 0);
}

std::optional<long> ParsedUrl::port_or_default() const {
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return std::nullopt;
  // The digits come from libcurl, which has already checked the port, so strtol needs no error
  // handling.
  return std::strtol(port->c_str(), nullptr, 10);
}

std::string ParsedUrl::path() const {
  return part(CURLUPART_PATH, 0).value_or("/");
}

std::optional<std::string> ParsedUrl::query() const {
  return part(CURLUPART_QUERY, 0);
}

Result<std::string, std::string> ParsedUrl::text_with_query(const std::string& encoded) const {
  // libcurl rewrites the escapes of a query set through its API, so the query and the
  // fragment are put back by hand around the rest of the URL.
  curl::Url rest(curl_url_dup(url_.get()));
  if (!rest) return unexpected(url_error(CURLUE_OUT_OF_MEMORY));
  // Setting a part to null removes it.
  curl_url_set(rest.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(rest.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* value = nullptr;
  if (auto rc = curl_url_get(rest.get(), CURLUPART_URL, &value, CURLU_NO_DEFAULT_PORT);
      rc != CURLUE_OK) {
    return unexpected(url_error(rc));
  }
  std::string out(value);
  curl_free(value);
  // The fragment must come last, since # ends a query: "/p?x=1#f" with "y=2" ends as "/p?y=2#f".
  // An empty `encoded` still leaves a bare ?.
  out += "?" + encoded;
  if (auto fragment = part(CURLUPART_FRAGMENT, 0)) out += "#" + *fragment;
  return out;
}

}  // namespace qv::api
