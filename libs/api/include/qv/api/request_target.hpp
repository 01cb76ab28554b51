#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::api {

// The path and query of an HTTP request target as a WHATWG URL parser reads
// "http://127.0.0.1" followed by the target: tabs and newlines dropped, "\" read as "/", dot
// segments (also written %2e) resolved, the fragment cut off, the path and query
// percent-encoded with the URL standard's sets. The authority the target may add (":port",
// "user@host") is checked as the standard checks it, and then forgotten.
struct RequestTarget {
  std::string path;
  std::optional<std::string> query;  // without "?"
};

// Fails with a short reason where the URL parser fails.
Result<RequestTarget, std::string> read_request_target(std::string_view target);

}  // namespace qv::api
