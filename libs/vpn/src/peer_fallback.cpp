/*
 * Sorts errors of version-2 calls by whether they mean that version 2 is not available.
 * requires_v2 serves the lease protocols, which have no other version to turn to, and
 * fallback_reason serves WireGuard, which has.
 */
#include <variant>

#include "qv/vpn/peer.hpp"

namespace qv::vpn {
namespace {

constexpr std::string_view kInvalidLocation = "Invalid location";

bool invalid_location(const api::ApiError::Http& http) {
  // The text must match exactly; a 400 with another message counts as a real refusal.
  return http.status == 400 && http.message == kInvalidLocation;
}

}  // namespace

bool requires_v2(const api::ApiError& error) {
  const auto* http = std::get_if<api::ApiError::Http>(&error.kind());
  return http && (http->status == 404 || invalid_location(*http));
}

// Nothing means no fallback. A 503 gives a reason, a 401 or 429 does not.
std::optional<std::string_view> fallback_reason(const api::ApiError& error) {
  if (std::holds_alternative<api::ApiError::RequestFailed>(error.kind())) {
    return "v2 timeout or network error";
  }
  const auto* http = std::get_if<api::ApiError::Http>(&error.kind());
  if (!http) return std::nullopt;
  if (http->status == 404) return "v2 route missing (404)";
  if (invalid_location(*http)) return "location has no v2 server (400 Invalid location)";
  if (http->status >= 500 && http->status <= 599) return "v2 server error (5xx)";
  return std::nullopt;
}

}  // namespace qv::vpn
