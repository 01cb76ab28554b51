/*
 * Keeps the browser sign-in that an account has pending and lets it be stopped, either whichever
 * one is running or by its id. Beginning and cancelling work on the same BrowserAttempts, reached
 * through with_browser_attempts. An id cancelled before its attempt begins is remembered, so the
 * later begin_attempt finds it and returns an attempt that is already done.
 */
#include "qv/account/attempts.hpp"

#include <algorithm>

#include "qv/account/steps.hpp"

namespace qv::account::in_app {

Attempt begin_attempt(Account& account, std::optional<std::string> id) {
  DoneWriter writer;
  DoneReader reader = writer.reader();
  account.with_browser_attempts([&](BrowserAttempts& attempts) {
    if (id) {
      auto& early = attempts.cancelled_early;
      // The remembered id is used up here, and the early return leaves a pending attempt
      // untouched.
      if (const auto found = std::ranges::find(early, *id); found != early.end()) {
        early.erase(found);
        writer.set();
        return;
      }
    }
    if (attempts.pending) attempts.pending->done.set();
    attempts.pending = BrowserAttempts::Pending{std::move(id), writer};
  });
  return Attempt{std::move(writer), std::move(reader)};
}

void cancel_attempt(Account& account) {
  account.with_browser_attempts([](BrowserAttempts& attempts) {
    if (attempts.pending) attempts.pending->done.set();
  });
}

Result<void, AppError> cancel_attempt_by_id(Account& account, std::string_view id) {
  auto parsed = parse_attempt_id(id);
  if (!parsed) return unexpected(std::move(parsed.error()));
  account.with_browser_attempts([&](BrowserAttempts& attempts) {
    if (attempts.pending && attempts.pending->id == *parsed) {
      attempts.pending->done.set();
      return;
    }
    // A repeated id is stored once, and past kMaxCancelledEarly the oldest ids are dropped first.
    auto& early = attempts.cancelled_early;
    if (std::ranges::find(early, *parsed) != early.end()) return;
    early.push_back(std::move(*parsed));
    while (early.size() > BrowserAttempts::kMaxCancelledEarly) early.pop_front();
  });
  return {};
}

}  // namespace qv::account::in_app
