/*
 * Sorts a profile reply into the body itself or an error. Below 400 the body must be present and
 * carry a true "success" flag; from 400 on, a message is taken from "error", either a string or an
 * object's "message", and may stay absent.
 */
#include "qv/api/account.hpp"

#include "qv/api/sign_in_values.hpp"

namespace qv::api::ios_account {

using ios_auth::flag;
using ios_auth::member;
using ios_auth::text;

Result<json::Value, IosError> profile_answer(std::uint16_t status, const json::Value* body) {
  if (status < 400) {
    if (body == nullptr || flag(*body, "success") != true) {
      return unexpected(IosError::UnexpectedAnswer{});
    }
    return *body;
  }
  std::optional<std::string> message;
  if (body != nullptr) {
    const json::Value* error = member(*body, "error");
    if (error != nullptr && error->kind() == json::Value::Kind::String) {
      message = error->as_string();
    } else if (error != nullptr) {
      message = text(*error, "message");
    }
  }
  return unexpected(IosError::Backend{std::nullopt, std::move(message), status});
}

}  // namespace qv::api::ios_account
