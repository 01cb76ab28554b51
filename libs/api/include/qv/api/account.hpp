#pragma once

#include <cstdint>

#include "qv/api/sign_in_error.hpp"
#include "qv/base/result.hpp"
#include "qv/json/value.hpp"

// Reader of the service's answer to a profile request. Nothing here does I/O.
namespace qv::api::ios_account {

using ios_auth::IosError;

// Below 400: the body, which must be present with "success" the boolean true, else
// UnexpectedAnswer. From 400 on: Backend with the status, no code, and the message from a
// string "error" or the "message" of an "error" object (none otherwise). `body` is null
// when the answer had none.
Result<json::Value, IosError> profile_answer(std::uint16_t status, const json::Value* body);

}  // namespace qv::api::ios_account
