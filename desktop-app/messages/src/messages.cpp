/*
 * Holds the message state of the running app and answers which messages to show, list in the bell
 * or leave out. Reads and changes go through with_state(), and methods that take a State expect to
 * be called from inside it. Raw cached messages are parsed once into a derived list; showable()
 * and inbox_of() filter that list and return pointers into it, so callers copy what they keep.
 * Changes are saved within the same with_state() call, while the requested message has its own
 * mutex and is not saved.
 */
#include "qv/messages/messages.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "qv/base/log.hpp"
#include "qv/base/text.hpp"
#include "qv/messages/check_in.hpp"
#include "qv/messages/events.hpp"
#include "qv/messages/store.hpp"

namespace qv::messages {
namespace {

constexpr std::string_view kStoreLog = "qv_app_lib::messages::store";
// 48 hours: how long a message stays in the bell after it was first seen.
constexpr std::int64_t kBellWindowMs = 172'800'000;

}  // namespace

// Surrounding white space and one sign are accepted: " +12 " gives 12. Absent text, "1.2", a lone
// sign and numbers beyond 64 bits give 0.
std::int64_t version_code_of(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view digits = base::trim_white_space(*text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // Read with the sign so that the smallest value fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t code = 0;
  const auto* end = signed_text.data() + signed_text.size();
  // std::from_chars accepts a minus but no plus, which is why the sign is taken off above and only
  // a minus put back.
  auto [at, error] = std::from_chars(signed_text.data(), end, code);
  if (error != std::errc() || at != end) return 0;
  return code;
}

Messages::Messages(Services services, std::filesystem::path path, api::WebsiteClient api,
                   Installation installation, State state,
                   std::optional<std::filesystem::path> unread)
    : services_(std::move(services)),
      path_(std::move(path)),
      api_(std::move(api)),
      installation_(std::move(installation)),
      unread_(std::move(unread)),
      state_(std::move(state)) {}

void Messages::save(const State& state) const {
  // The state file could not be read at start, and writing would replace it. Changes then last
  // only as long as the process.
  if (unread_) {
    base::log::warn(kStoreLog, "not saving {}: it could not be read at start and is kept",
                    unread_->string());
    return;
  }
  store::save(path_, state);
}

// Parses on first use and keeps the list. The kept list belongs to state_, so passing a copy of
// the state would give answers for the wrong data; the assertion catches that.
const std::vector<Message>& Messages::parsed(const State& state) const {
  assert(&state == &state_);
  auto& kept = derived_.parsed;
  if (!kept) {
    std::vector<Message> list;
    list.reserve(state.cached.size());
    for (const auto& value : state.cached) {
      if (auto message = parse_message(value)) list.push_back(std::move(*message));
    }
    kept = std::move(list);
  }
  return *kept;
}

std::vector<const Message*> Messages::showable(const State& state) const {
  const std::int64_t at = now();
  // The views point into state.dismissed, which does not change during this call.
  const std::unordered_set<std::string_view> dismissed(state.dismissed.begin(),
                                                       state.dismissed.end());
  std::vector<const Message*> list;
  for (const auto& message : parsed(state)) {
    if (!is_current(message, at, version_code())) continue;
    if (dismissed.contains(message.id)) continue;
    auto snooze = state.snoozed.find(message.id);
    // A snooze that ends exactly now is over.
    if (snooze != state.snoozed.end() && snooze->second > at) continue;
    list.push_back(&message);
  }
  return list;
}

// Searches all parsed messages, including ended and dismissed ones, and returns a copy that stays
// valid outside with_state().
std::optional<Message> Messages::find(const std::string& id) {
  return with_state([&](const State& state) -> std::optional<Message> {
    for (const auto& message : parsed(state)) {
      if (message.id == id) return message;
    }
    return std::nullopt;
  });
}

void Messages::dismiss(const Message& message, std::int64_t snooze_ms) {
  with_state([&](State& state) {
    if (message.kind == MessageKind::update) {
      const std::int64_t at = now();
      // Clears snoozes that have run out, so the map does not collect old entries. An update comes
      // back when its own time passes; other kinds go on the dismissed list and ignore snooze_ms.
      std::erase_if(state.snoozed, [at](const auto& entry) { return entry.second <= at; });
      state.snoozed[message.id] = at + snooze_ms;
    } else {
      remember_id(state.dismissed, message.id, kIdCap);
    }
    save(state);
  });
}

std::vector<const Message*> Messages::inbox_of(const State& state, std::int64_t at) const {
  std::vector<const Message*> list;
  for (const auto& message : parsed(state)) {
    if (!is_current(message, at, version_code())) continue;
    auto seen = state.seen_at.find(message.id);
    // Unseen messages have no entry and stay. One seen at 1,000 leaves at 172,801,000.
    if (seen != state.seen_at.end() && at - seen->second >= kBellWindowMs) continue;
    list.push_back(&message);
  }
  // Newest "updatedAt" first (absent counts as 0), equal ones in the cached order: the
  // pointers point into one list kept in that order.
  std::ranges::sort(list, [](const Message* a, const Message* b) {
    const auto left = a->updated_at.value_or(0);
    const auto right = b->updated_at.value_or(0);
    return left != right ? left > right : std::less<>()(a, b);
  });
  return list;
}

// The earliest time after `at` when the inbox can change by the clock alone: a message ends or its
// 48 hours are over. At 1,000, with an end at 5,000 and a message seen at 500, the answer is
// 5,000. With nothing ahead it is the largest 64-bit value.
std::int64_t Messages::inbox_changes_at(const State& state, std::int64_t at) const {
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  std::int64_t until = kNever;
  for (const auto& message : parsed(state)) {
    if (message.ends_at && *message.ends_at > at) until = std::min(until, *message.ends_at);
  }
  for (const auto& [id, seen] : state.seen_at) {
    // Such a time would overflow when the window is added.
    if (seen > kNever - kBellWindowMs) continue;
    const std::int64_t leaves = seen + kBellWindowMs;
    if (leaves > at) until = std::min(until, leaves);
  }
  return until;
}

Messages::KeptAnswer& Messages::kept_bell([[maybe_unused]] const State& state) const {
  assert(&state == &state_);
  return derived_.bell;
}

std::vector<Message> Messages::inbox() {
  return with_state([&](const State& state) {
    std::vector<Message> list;
    for (const auto* message : inbox_of(state, now())) list.push_back(*message);
    return list;
  });
}

void Messages::mark_shown(const std::string& id) {
  with_state([&](State& state) {
    if (remember_id(state.shown, id, kIdCap)) save(state);
  });
  // report() enters with_state() itself, so it is called after the one above has ended.
  report(*this, id, MessageEvent::shown);
}

void Messages::mark_seen(const std::vector<std::string>& ids) {
  with_state([&](State& state) {
    const std::int64_t at = now();
    std::vector<std::string> present;
    for (const auto& message : parsed(state)) present.push_back(message.id);
    // Forgets the seen times of messages that are no longer cached, which keeps the map from
    // growing.
    bool changed = std::erase_if(state.seen_at, [&](const auto& entry) {
                     return std::ranges::find(present, entry.first) == present.end();
                   }) > 0;
    // try_emplace keeps the first seen time, so opening the bell again does not extend the 48
    // hours. It stands before the || so that it runs for each id even when `changed` is already
    // true.
    for (const auto& id : ids) changed = state.seen_at.try_emplace(id, at).second || changed;
    if (changed) save(state);
  });
}

std::optional<std::string> Messages::requested() const {
  std::lock_guard lock(requested_mutex_);
  return requested_;
}

void Messages::set_requested(std::string id) {
  std::lock_guard lock(requested_mutex_);
  requested_ = std::move(id);
}

void Messages::clear_requested(const std::string& id) {
  std::lock_guard lock(requested_mutex_);
  // Clears only the request that was handled; a newer one for another message stays.
  if (requested_ == id) requested_.reset();
}

void spawn_check_in(const std::shared_ptr<Messages>& messages, bool force, std::string reason) {
  // The coroutine holds its own shared pointer, so the Messages lives until the check-in ends.
  messages->services().spawn(check_in(messages, std::move(reason), force));
}

void emit_changed(Messages& messages) {
  messages.host().emit_changed();
}

}  // namespace qv::messages
