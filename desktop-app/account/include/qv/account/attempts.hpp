#pragma once

// The sign-in attempts that wait on something outside the app (a phone, a browser): at most one
// is pending; a new one replaces it and the window can cancel it, also before it began.

#include <optional>
#include <string>
#include <string_view>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/done_flag.hpp"
#include "qv/base/result.hpp"

namespace qv::account::in_app {

struct Attempt {
  DoneWriter writer;
  DoneReader reader;
};

// Registers a new attempt, replacing (and finishing) the pending one. An id the window cancelled
// before this start is consumed instead: the new flag is set at once and nothing is registered.
Attempt begin_attempt(Account& account, std::optional<std::string> id);

// Sets the done flag of the pending attempt, whatever its id; nothing when none is pending.
void cancel_attempt(Account& account);

// Sets the pending attempt's flag when it has `id`; otherwise notes `id` as cancelled early
// (the newest 16 kept). A malformed id fails as parse_attempt_id does.
Result<void, AppError> cancel_attempt_by_id(Account& account, std::string_view id);

}  // namespace qv::account::in_app
