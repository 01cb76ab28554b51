/*
 * Gives the HTTP status of an API error, if it has one, and renders the error as text. A new
 * alternative in kind_ needs its own overload in Text, or std::visit does not compile.
 */
#include "qv/api/error.hpp"

namespace qv::api {

std::optional<std::uint16_t> ApiError::http_status() const {
  if (const auto* http = std::get_if<Http>(&kind_)) return http->status;
  return std::nullopt;
}

std::string ApiError::text() const {
  struct Text {
    std::string operator()(const Http& e) const {
      return fmt::format("HTTP {}: {}", e.status, e.message);
    }
    std::string operator()(const RequestFailed& e) const {
      return fmt::format("request failed: {}", e.text);
    }
    std::string operator()(const UnexpectedAnswer& e) const {
      return fmt::format("unexpected answer: {}", e.text);
    }
  };
  return std::visit(Text{}, kind_);
}

}  // namespace qv::api
