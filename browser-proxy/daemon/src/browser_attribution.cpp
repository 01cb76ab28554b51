/*
 * Decides whether the process behind an audit token is one that a requirement names. The token's
 * bytes are turned into a token, the token into its executable's identifier, and that is compared
 * with the names quoted in the requirement. A step that yields nothing answers false.
 */
#include "browser_attribution.hpp"

#include <algorithm>
#include <cctype>

namespace qv::browser_daemon {
namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts matter because tolower is undefined for negative char values.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::vector<std::string> required_identifiers(std::string_view requirement) {
  constexpr std::string_view kClause = "identifier \"";
  std::vector<std::string> names;
  for (auto at = requirement.find(kClause); at != std::string_view::npos;
       at = requirement.find(kClause, at)) {
    // Steps past the opening quote; `identifier "a" or identifier "b"` gives a, then b. An
    // unclosed quote ends the search and adds no name.
    at += kClause.size();
    const auto end = requirement.find('"', at);
    if (end == std::string_view::npos) break;
    names.emplace_back(requirement.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

bool BrowserCodeVerifier::satisfies(std::span<const std::uint8_t> auditToken,
                                    std::string_view requirement) const {
  if (!executables_) return false;
  const auto token = netext::audit_token_from_bytes(
      std::vector<std::uint8_t>(auditToken.begin(), auditToken.end()));
  if (!token) return false;
  const auto identifier = executables_->identify(*token);
  if (!identifier) return false;
  return std::ranges::any_of(required_identifiers(requirement), [&](const std::string& name) {
    return same_text_ignoring_case(name, *identifier);
  });
}

}  // namespace qv::browser_daemon
