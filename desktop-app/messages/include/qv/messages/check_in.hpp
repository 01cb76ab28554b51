#pragma once

// The message check-in: asks the service for this installation's messages and keeps the
// answer; and the schedule that runs one at launch and a daily one when due.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/json/value.hpp"
#include "qv/messages/messages.hpp"

namespace qv::messages {

inline constexpr std::int64_t kForegroundGapMs = 599'999;
inline constexpr std::int64_t kDailyMs = 86'400'000;
inline constexpr auto kSchedulePass = std::chrono::seconds(900);

// The request body for `installation`, the install id and the locale picked (none: "en").
std::string check_in_body(const Installation& installation, std::string_view install_id,
                          const std::optional<std::string>& locale);
// The locale sent: the picked one or "en", cut to 20 characters.
std::string sent_locale(const std::optional<std::string>& locale);

struct LatestRelease {
  std::int64_t version_code = 0;
  std::string version_name;
};

struct CheckInResponse {
  std::vector<json::Value> messages;
  std::optional<std::string> audience;
  std::optional<LatestRelease> latest_release;
};

Result<CheckInResponse, std::string> read_check_in_response(std::string_view body);

// One check-in; a second waits for the first. Unless `force`, skipped when the last success is
// less than ten minutes old. Failures are logged, never returned.
asio::awaitable<void> check_in(std::shared_ptr<Messages> messages, std::string reason, bool force);

// The "launch" check-in, then every 15 minutes a "daily" one once a day has passed since the
// last success, and "messages-changed" on every pass. Runs for the app's life.
asio::awaitable<void> run_schedule(std::shared_ptr<Messages> messages);

}  // namespace qv::messages
