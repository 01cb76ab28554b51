/*
 * Asks the website for the current messages, stores the answer in the saved state and notifies the
 * user of new ones. run_schedule() drives check_in() at launch and then about daily; each check-in
 * holds the check-in lock from start to end, so two never overlap. The request body is built from
 * the installation and the saved locale, sent on the blocking pool, and its answer read strictly
 * before any of it reaches the state. A failed check-in is logged and leaves the stored messages
 * and the check-in time as they were.
 */
#include "qv/messages/check_in.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "qv/api/http.hpp"
#include "qv/base/blocking.hpp"
#include "qv/base/log.hpp"
#include "qv/base/stop_on_exit.hpp"
#include "qv/base/timer.hpp"
#include "qv/base/utf8.hpp"
#include "qv/messages/events.hpp"
#include "qv/messages/toast.hpp"
#include "qv/messages/uuid.hpp"

namespace qv::messages {
namespace {

constexpr std::string_view kLog = "qv_app_lib::messages";
// The largest unsigned 32-bit value; check_in_body() sends 0 for a code beyond it.
constexpr std::uint64_t kLargestVersionCode = 4294967295;

// The first `count` characters of `text` (whole UTF-8 sequences).
std::string first_characters(std::string_view text, std::size_t count) {
  // Counts whole sequences but adds up their bytes, so the cut never splits a character: one
  // character of "é1" is two bytes. A text shorter than `count` comes back whole.
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < count && bytes < text.size(); ++n) {
    bytes += base::next_utf8_sequence(text.substr(bytes)).length;
  }
  return std::string(text.substr(0, bytes));
}

// Ends up with exactly one leading "v": "1.2", "v1.2" and "vv1.2" all give "v1.2", and an empty
// name gives "v".
std::string version_name_sent(std::string_view name) {
  while (!name.empty() && name.front() == 'v') name.remove_prefix(1);
  return "v" + std::string(name);
}

// Null has two meanings: `error` untouched means the key is absent, `error` set means it occurs
// twice. `error` is not cleared here, so callers look up several keys and test it once afterwards.
const json::Value* unique_member(const json::Value& object, std::string_view key,
                                 std::string& error) {
  const json::Value* found = nullptr;
  for (const auto& [name, value] : object.as_object()) {
    if (name != key) continue;
    if (found != nullptr) {
      error = "duplicate field `" + std::string(key) + "`";
      return nullptr;
    }
    found = &value;
  }
  return found;
}

Result<std::optional<LatestRelease>, std::string> read_latest(const json::Value* value) {
  // No release is a valid answer, kept apart from an unreadable one.
  if (value == nullptr || value->is_null()) return std::optional<LatestRelease>();
  if (value->kind() != json::Value::Kind::Object) {
    return unexpected("invalid type: " + value->describe() + ", expected a latest release");
  }
  LatestRelease latest;
  std::string error;
  const auto* code = unique_member(*value, "versionCode", error);
  const auto* name = unique_member(*value, "versionName", error);
  if (!error.empty()) return unexpected(std::move(error));
  if (code != nullptr) {
    // The second test refuses numbers that have no 64-bit integer value.
    if (code->kind() != json::Value::Kind::Number || !code->as_i64()) {
      return unexpected("invalid type: " + code->describe() + ", expected i64");
    }
    latest.version_code = *code->as_i64();
  }
  if (name != nullptr) {
    if (name->kind() != json::Value::Kind::String) {
      return unexpected("invalid type: " + name->describe() + ", expected a string");
    }
    latest.version_name = name->as_string();
  }
  return std::optional<LatestRelease>(std::move(latest));
}

// POSTs the body to "/api/mobile/messages" with the bearer when signed in; the answer's body
// when its status is a success.
asio::awaitable<Result<std::string, std::string>> post_check_in(Messages& messages,
                                                                std::string body) {
  api::http::Request request;
  request.method = api::http::Method::Post;
  request.url = messages.api().base_url() + "/api/mobile/messages";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  if (auto token = messages.host().token()) request.bearer_token = std::move(*token);
  // A run time that stops drops this coroutine: the request ends with it.
  std::stop_source stop;
  const base::StopOnExit stop_on_exit(stop);
  auto work = [client = messages.api().http(), request = std::move(request),
               token = stop.get_token()]() -> Result<std::string, std::string> {
    // The send blocks its thread, so it runs on the blocking pool; the token lets a dropped
    // coroutine end it.
    auto sent = client.send(request, token);
    if (!sent) return unexpected(sent.error().text());
    auto checked = api::http::success(std::move(*sent));
    if (!checked) return unexpected(checked.error().text());
    if (!checked->body) return unexpected(checked->body.error().text());
    return std::move(*checked->body);
  };
  auto op = base::run_blocking(messages.services().blocking, std::move(work));
  auto sent = co_await std::move(op);
  // Two layers of failure: the outer one means that the work did not run, the inner one that the
  // request or its status failed.
  if (!sent) co_return unexpected(std::string("the request did not run"));
  co_return std::move(*sent);
}

asio::awaitable<bool> window_active(Messages& messages) {
  auto ask = [&host = messages.host()] { return host.is_main_window_active(); };
  auto op = base::run_blocking(messages.services().blocking, std::move(ask));
  auto asked = co_await std::move(op);
  // A question that could not be asked counts as not active, so check_in() then goes on to notify.
  co_return asked&&* asked;
}

// Posts the notifying messages the user has not seen yet, each once.
void notify_new(const std::shared_ptr<Messages>& messages) {
  // Copies the messages because showable() gives pointers into the list kept with the state, while
  // the loop below runs after this with_state call has ended.
  auto fresh = messages->with_state([&](const State& state) {
    std::vector<Message> list;
    for (const auto* message : messages->showable(state)) {
      if (!message->notify) continue;
      if (std::ranges::find(state.shown, message->id) != state.shown.end()) continue;
      if (std::ranges::find(state.notified, message->id) != state.notified.end()) continue;
      list.push_back(*message);
    }
    return list;
  });
  for (const auto& message : fresh) {
    // A weak pointer, so that a closure still waiting for the main thread does not keep the
    // Messages alive.
    std::weak_ptr<Messages> weak = messages;
    const bool handed = messages->host().run_on_main(
        [weak, id = message.id, title = message.title, body = message.body] {
          if (auto held = weak.lock()) post_message_toast(held, id, title, body);
        });
    // A message that was not handed over stays out of `notified`, so a later check-in tries it
    // again.
    if (!handed) continue;
    messages->with_state([&](State& state) {
      if (remember_id(state.notified, message.id, kIdCap)) messages->save(state);
    });
    report(*messages, message.id, MessageEvent::notified);
  }
}

}  // namespace

// An absent locale is sent as "en". check_in() also stores this shortened text as the last sent
// locale, so the two stay comparable.
std::string sent_locale(const std::optional<std::string>& locale) {
  return first_characters(locale.value_or("en"), 20);
}

std::string check_in_body(const Installation& installation, std::string_view install_id,
                          const std::optional<std::string>& locale) {
  // The sign is tested before the cast, which would turn -1 into a huge number. Both -1 and
  // 4294967296 are sent as 0.
  const std::uint64_t code =
      installation.version_code >= 0 &&
              static_cast<std::uint64_t>(installation.version_code) <= kLargestVersionCode
          ? static_cast<std::uint64_t>(installation.version_code)
          : 0;
  // The fixed parts are written by hand; texts that vary pass through json_text(), which adds the
  // quotes and escapes.
  std::string body = "{\"installId\":" + json_text(install_id) + ",\"platform\":\"macos\"" +
                     ",\"channel\":" + json_text(installation.channel) +
                     ",\"formFactor\":" + json_text(installation.form_factor) +
                     ",\"versionCode\":" + std::to_string(code) +
                     ",\"versionName\":" + json_text(version_name_sent(installation.version_name));
  // An unknown system version leaves the key out instead of sending null.
  if (installation.os_version) {
    body += ",\"osVersion\":" + json_text(first_characters(*installation.os_version, 80));
  }
  body += ",\"locale\":" + json_text(sent_locale(locale)) + "}";
  return body;
}

// Only "messages" is required. "audience" and "latestRelease" may be absent or null, but a wrong
// type or a repeated key among the three fails the whole answer.
Result<CheckInResponse, std::string> read_check_in_response(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return unexpected(value.error().text());
  if (value->kind() != json::Value::Kind::Object) {
    return unexpected("invalid type: " + value->describe() + ", expected a check-in answer");
  }
  std::string error;
  const auto* list = unique_member(*value, "messages", error);
  const auto* audience = unique_member(*value, "audience", error);
  const auto* latest = unique_member(*value, "latestRelease", error);
  if (!error.empty()) return unexpected(std::move(error));
  if (list == nullptr) return unexpected(std::string("missing field `messages`"));
  if (list->kind() != json::Value::Kind::Array) {
    return unexpected("invalid type: " + list->describe() + ", expected a sequence");
  }
  CheckInResponse response;
  // The items stay raw JSON: parse_message() judges each one later, so one unreadable message does
  // not cost the others.
  response.messages = list->as_array();
  if (audience != nullptr && !audience->is_null()) {
    if (audience->kind() != json::Value::Kind::String) {
      return unexpected("invalid type: " + audience->describe() + ", expected a string");
    }
    response.audience = audience->as_string();
  }
  auto release = read_latest(latest);
  if (!release) return unexpected(std::move(release.error()));
  response.latest_release = std::move(*release);
  return response;
}

asio::awaitable<void> check_in(std::shared_ptr<Messages> messages, std::string reason, bool force) {
  // Held until the coroutine ends. The gap is tested after the lock is taken, so a check-in that
  // had to wait sees the time stored by the one before it.
  auto held = co_await messages->check_in_lock().lock();
  struct Prepared {
    std::string install_id;
    std::optional<std::string> locale;
  };
  auto prepared = messages->with_state([&](State& state) -> std::optional<Prepared> {
    // A gap of exactly kForegroundGapMs is still too short. Forced check-ins skip the test.
    if (!force && messages->now() - state.last_check_in_at <= kForegroundGapMs) {
      return std::nullopt;
    }
    if (!state.install_id) {
      // Made once and saved before the request, so a failed check-in does not lead to a new
      // identifier next time.
      state.install_id = random_uuid();
      messages->save(state);
    }
    return Prepared{*state.install_id, state.locale};
  });
  if (!prepared) co_return;

  const std::string locale = sent_locale(prepared->locale);
  auto body = check_in_body(messages->installation(), prepared->install_id, prepared->locale);
  auto answer = co_await post_check_in(*messages, std::move(body));
  Result<CheckInResponse, std::string> response = unexpected(std::string());
  if (answer) {
    response = read_check_in_response(*answer);
  } else {
    response = unexpected(std::move(answer.error()));
  }
  if (!response) {
    base::log::info(kLog, "messages check-in ({}) failed: {}", reason, response.error());
    co_return;
  }

  // Counted here because the list is moved into the state below, before the log line needs its
  // size.
  const std::size_t count = response->messages.size();
  messages->with_state([&](State& state) {
    // An answer without a release keeps the one already known.
    if (response->latest_release) {
      state.latest_release_code = response->latest_release->version_code;
      state.latest_release_name = response->latest_release->version_name;
    }
    state.cached = std::move(response->messages);
    state.last_check_in_at = messages->now();
    // The locale that was really sent, even if state.locale changed while the request ran.
    state.last_sent_locale = locale;
    messages->save(state);
  });
  base::log::info(kLog, "messages check-in ({}): {} message(s), audience {}", reason, count,
                  response->audience.value_or("unknown"));
  emit_changed(*messages);
  // Asked after the new state is stored and announced. With an active window nothing is posted, as
  // the user can see the messages there.
  const bool active = co_await window_active(*messages);
  if (!active) notify_new(messages);
}

// Runs until a sleep fails; its shared pointer keeps the Messages alive for that long.
asio::awaitable<void> run_schedule(std::shared_ptr<Messages> messages) {
  std::string launch = "launch";
  co_await check_in(messages, std::move(launch), true);
  while (true) {
    auto slept = co_await base::sleep_for(messages->services().clock, kSchedulePass);
    if (!slept) co_return;
    const auto last =
        messages->with_state([](const State& state) { return state.last_check_in_at; });
    // Measured from the last successful check-in, so after a failed one the next pass tries again
    // instead of waiting another day.
    if (messages->now() - last >= kDailyMs) {
      std::string daily = "daily";
      co_await check_in(messages, std::move(daily), true);
    }
    // Emitted on each pass, even without a check-in: messages end and snoozes run out by time
    // alone, and the window must learn of it.
    emit_changed(*messages);
  }
}

}  // namespace qv::messages
