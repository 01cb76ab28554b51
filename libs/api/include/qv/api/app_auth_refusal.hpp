#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv/json/codec.hpp"

namespace qv::api::app_auth {

// The details object of a refused app-auth answer: lowerCamelCase keys, all optional,
// unknown keys ignored.
struct ErrorFields {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::uint64_t> retry_after_seconds;  // "retryAfterSeconds"
  std::optional<std::uint32_t> attempts_left;        // "attemptsLeft"
  std::optional<std::string> field;
  std::optional<std::string> reason;
  std::optional<std::string> owner_email;  // "ownerEmail"

  friend bool operator==(const ErrorFields&, const ErrorFields&) = default;
};

// A classified refusal of the app-auth service. `code` and `message` are always set.
struct Refusal {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  std::optional<std::uint64_t> retry_after_seconds;
  std::optional<std::uint32_t> attempts_left;
  std::optional<std::string> field;
  std::optional<std::string> reason;
  std::optional<std::string> owner_email;

  // Reads a refused answer; never fails. A body that is not JSON counts as null; when the
  // body's "error" is an object its details are read (a repeated key keeps its last value,
  // a value of the wrong type drops all details). The message falls back to a string
  // "error", then "HTTP {status}"; the code to "UNAUTHORIZED" (401), "RATE_LIMITED" (429)
  // or "FAILED".
  static Refusal from_body(std::uint16_t status, std::string_view body);

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

}  // namespace qv::api::app_auth

namespace qv::json {

// Reading the details from their own JSON text refuses a key given twice.
template <>
struct Codec<qv::api::app_auth::ErrorFields> {
  static Result<qv::api::app_auth::ErrorFields> read(const Value& v);
};

}  // namespace qv::json
