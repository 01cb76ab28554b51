/*
 * Turns the status and body of a failed answer into a Refusal whose message and code are filled in
 * even when the body is not JSON. from_body looks up "error", takes its details if it is an
 * object, and falls back on the status for what is missing. The codec at the end reads the same
 * fields through RecordReader and reports its errors, where details_of just gives up.
 */
#include "qv/api/app_auth_refusal.hpp"

#include <fmt/format.h>

#include "qv/api/sign_in_values.hpp"

namespace qv::api::app_auth {
namespace {

using ios_auth::member;

// Reads `key` of `object` (its last value; null or missing is absent) into `out`.
// False when the value has the wrong type.
template <class T>
bool read_last(const json::Value& object, std::string_view key, std::optional<T>& out) {
  const json::Value* value = member(object, key);
  // Absent and null both succeed and leave `out` as it was.
  if (value == nullptr || value->is_null()) return true;
  auto read = json::Codec<T>::read(*value);
  if (!read) return false;
  out = std::move(*read);
  return true;
}

// The details of an "error" object as the body's parsed JSON holds them, where a key given
// twice counts with its last value.
std::optional<ErrorFields> details_of(const json::Value& error) {
  ErrorFields f;
  // The chain stops at the first value of a wrong type, and then all details are dropped: a valid
  // "code" is lost along with a malformed "message".
  const bool read = read_last(error, "code", f.code) && read_last(error, "message", f.message) &&
                    read_last(error, "retryAfterSeconds", f.retry_after_seconds) &&
                    read_last(error, "attemptsLeft", f.attempts_left) &&
                    read_last(error, "field", f.field) && read_last(error, "reason", f.reason) &&
                    read_last(error, "ownerEmail", f.owner_email);
  if (!read) return std::nullopt;
  return f;
}

// Stands in when the details hold no code; 503, for example, gives "FAILED".
std::string code_for_status(std::uint16_t status) {
  if (status == 401) return "UNAUTHORIZED";
  if (status == 429) return "RATE_LIMITED";
  return "FAILED";
}

}  // namespace

Refusal Refusal::from_body(std::uint16_t status, std::string_view body) {
  auto parsed = json::parse(body);
  // A body that does not parse becomes null, in which member finds nothing, so the status alone
  // decides. `error` points into `root`, which must therefore stay alive until the end.
  const json::Value root = parsed ? std::move(*parsed) : json::Value::null();

  const json::Value* error = member(root, "error");
  std::optional<ErrorFields> details;
  if (error != nullptr && error->kind() == json::Value::Kind::Object) details = details_of(*error);
  // From here `details` holds a value, perhaps with no field set, so the accesses below need no
  // further test.
  if (!details) details.emplace();

  Refusal refusal;
  refusal.status = status;
  // The details' message comes first, then an "error" that is itself a string: {"error":"nope"}
  // gives "nope". An empty body with status 502 gives "HTTP 502".
  if (details->message) {
    refusal.message = std::move(*details->message);
  } else if (error != nullptr && error->kind() == json::Value::Kind::String) {
    refusal.message = error->as_string();
  } else {
    refusal.message = fmt::format("HTTP {}", status);
  }
  refusal.code = details->code ? std::move(*details->code) : code_for_status(status);
  refusal.retry_after_seconds = details->retry_after_seconds;
  refusal.attempts_left = details->attempts_left;
  refusal.field = std::move(details->field);
  refusal.reason = std::move(details->reason);
  refusal.owner_email = std::move(details->owner_email);
  return refusal;
}

}  // namespace qv::api::app_auth

namespace qv::json {

Result<qv::api::app_auth::ErrorFields> Codec<qv::api::app_auth::ErrorFields>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct ErrorFields");
  if (!reader) return unexpected(std::move(reader.error()));
  qv::api::app_auth::ErrorFields f;
  reader->optional("code", f.code)
      .optional("message", f.message)
      .optional("retryAfterSeconds", f.retry_after_seconds)
      .optional("attemptsLeft", f.attempts_left)
      .optional("field", f.field)
      .optional("reason", f.reason)
      .optional("ownerEmail", f.owner_email);
  // The chained calls above are not checked one by one; their outcome is asked for here.
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return f;
}

}  // namespace qv::json
