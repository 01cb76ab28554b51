#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv::api {

// The error of every call to the service's HTTP APIs. Callers branch on the variant and on
// the status of `Http`; the texts are for the user and the log, never parsed.
class ApiError {
 public:
  // The service answered with a status outside 200 to 299.
  struct Http {
    std::uint16_t status = 0;
    std::string message;
    friend bool operator==(const Http&, const Http&) = default;
  };
  // The request could not be made or its answer not read (connect, TLS, time-out, ...).
  struct RequestFailed {
    std::string text;
    friend bool operator==(const RequestFailed&, const RequestFailed&) = default;
  };
  // The answer arrived but is not what the call expects.
  struct UnexpectedAnswer {
    std::string text;
    friend bool operator==(const UnexpectedAnswer&, const UnexpectedAnswer&) = default;
  };
  using Kind = std::variant<Http, RequestFailed, UnexpectedAnswer>;

  ApiError(Http e) : kind_(std::move(e)) {}
  ApiError(RequestFailed e) : kind_(std::move(e)) {}
  ApiError(UnexpectedAnswer e) : kind_(std::move(e)) {}

  static ApiError http(std::uint16_t status, std::string message) {
    return Http{status, std::move(message)};
  }
  static ApiError request_failed(std::string text) { return RequestFailed{std::move(text)}; }
  static ApiError unexpected_answer(std::string text) { return UnexpectedAnswer{std::move(text)}; }

  const Kind& kind() const { return kind_; }
  // The answer's status when this is `Http`.
  std::optional<std::uint16_t> http_status() const;

  // "HTTP {status}: {message}", "request failed: {}" or "unexpected answer: {}".
  std::string text() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  Kind kind_;
};

}  // namespace qv::api

template <>
struct fmt::formatter<qv::api::ApiError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const qv::api::ApiError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
