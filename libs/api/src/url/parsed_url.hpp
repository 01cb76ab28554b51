#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/curl_support.hpp"
#include "qv/base/result.hpp"

namespace qv::api {

// An absolute URL parsed by libcurl's URL API. Parts are given as they stand in the URL
// (percent-encoding kept).
class ParsedUrl {
 public:
  // Any scheme is accepted; a relative or malformed URL fails with libcurl's URL text.
  static Result<ParsedUrl, std::string> parse(std::string_view text);

  std::string scheme() const;
  // The host; an IPv6 literal keeps its brackets. Nothing for a URL without one.
  std::optional<std::string> host() const;
  // The explicit port, else the scheme's default (when libcurl knows the scheme).
  std::optional<long> port_or_default() const;
  // The path ("/" when the URL has none).
  std::string path() const;
  // The query without '?'; nothing when there is none.
  std::optional<std::string> query() const;

  // The whole URL with its query replaced by `encoded` (taken byte for byte), without a
  // port that is its scheme's default.
  Result<std::string, std::string> text_with_query(const std::string& encoded) const;

 private:
  explicit ParsedUrl(curl::Url url) : url_(std::move(url)) {}
  std::optional<std::string> part(CURLUPart which, unsigned flags) const;

  curl::Url url_;
};

}  // namespace qv::api
