#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::api {

// An absolute URL of any scheme as libcurl's URL parser reads it; parts as they stand in the
// text (percent-encoding kept).
struct Link {
  std::string text;  // as given
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
  std::optional<std::string> query;  // without "?"
};

// Fails with the parser's text for a relative or malformed URL.
Result<Link, std::string> parse_link(std::string_view text);

// The plain form of an app link: after "scheme:", the fragment is cut off, the part before "?"
// loses its leading and trailing "/" and its ASCII capitals, and "scheme://" is put back in
// front (the query kept as it is). `text` itself when it has no scheme or the plain form does
// not parse.
std::string normalise_link(std::string_view text);

// The value of the first pair named `name` in `query`, read as form data ("+" a blank,
// %XX decoded); none when no pair has that name.
std::optional<std::string> query_value(const std::optional<std::string>& query,
                                       std::string_view name);

}  // namespace qv::api
