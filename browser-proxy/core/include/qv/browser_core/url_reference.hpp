#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::browser_core {

// The components of a URI reference (RFC 3986, section 4.1), exactly as written: nothing is
// decoded and no case is changed, so "HTTPS" stays "HTTPS".
struct UrlReference {
  std::optional<std::string> scheme;
  // Present when the reference has an authority ("//..."), even an empty one.
  std::optional<std::string> userinfo;
  std::optional<std::string> host;  // an IP literal keeps its brackets
  std::optional<std::string> port;  // digits only, possibly empty
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  friend bool operator==(const UrlReference&, const UrlReference&) = default;
};

// Splits `text` into its components; nothing when it is not a URI reference by the RFC's
// grammar (a character outside the allowed sets, a bad percent escape, a non-numeric port,
// a malformed IP literal, a scheme that does not start with a letter).
std::optional<UrlReference> split_url_reference(std::string_view text);

}  // namespace qv::browser_core
