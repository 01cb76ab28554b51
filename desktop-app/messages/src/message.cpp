/*
 * Turns one raw JSON message into a Message and decides whether it applies at a given time and app
 * version. parse_message() drops a message whose id, kind or title is unusable, or whose action or
 * display text is unknown, while most other malformed fields count as absent. is_current() is then
 * asked afresh whenever messages are listed, because its answer changes with the clock.
 */
#include "qv/messages/message.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "qv/api/dates.hpp"
#include "qv/api/url.hpp"
#include "qv/base/text.hpp"

namespace qv::messages {
namespace {

// The order must match the enumerators of MessageKind, and kActions those of CtaAction: texts and
// values are converted by index in both directions.
constexpr std::array<std::string_view, 4> kKinds = {"update", "news", "promo", "maintenance"};
constexpr std::array<std::string_view, 3> kActions = {"none", "update", "url"};

const json::Value* member(const json::Value& object, std::string_view key) {
  for (const auto& [name, value] : object.as_object()) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A value of another type is treated like an absent key; flag_of() and code_of() do the same.
const std::string* text_of(const json::Value& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || value->kind() != json::Value::Kind::String) return nullptr;
  return &value->as_string();
}

std::optional<bool> flag_of(const json::Value& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || value->kind() != json::Value::Kind::Bool) return std::nullopt;
  return value->as_bool();
}

std::optional<std::int64_t> code_of(const json::Value& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || value->kind() != json::Value::Kind::Number) return std::nullopt;
  return value->as_i64();
}

std::optional<std::int64_t> instant_of(const json::Value& object, std::string_view key) {
  const auto* text = text_of(object, key);
  if (text == nullptr) return std::nullopt;
  return api::access::unix_millis(*text);
}

template <class Enum, std::size_t N>
std::optional<Enum> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view kind_text(MessageKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

std::string_view action_text(CtaAction action) {
  return kActions[static_cast<std::size_t>(action)];
}

std::optional<Message> parse_message(const json::Value& value) {
  if (value.kind() != json::Value::Kind::Object) return std::nullopt;
  Message message;
  const auto* id = text_of(value, "id");
  if (id == nullptr || id->empty()) return std::nullopt;
  message.id = *id;

  const auto* kind = text_of(value, "kind");
  if (kind == nullptr) return std::nullopt;
  auto found_kind = find_text<MessageKind>(kKinds, *kind);
  if (!found_kind) return std::nullopt;
  message.kind = *found_kind;

  // A text that is not in kActions drops the message, while a missing or non-text value keeps the
  // default action. "display" below works the same way.
  if (const auto* action = text_of(value, "ctaAction")) {
    auto found = find_text<CtaAction>(kActions, *action);
    if (!found) return std::nullopt;
    message.cta_action = *found;
  }
  if (const auto* display = text_of(value, "display")) {
    if (*display != "banner" && *display != "modal") return std::nullopt;
    message.modal = *display == "modal";
  }

  const auto* title = text_of(value, "title");
  if (title == nullptr) return std::nullopt;
  // The title is stored trimmed, and one of only white space drops the message. The label below is
  // trimmed just for the test and stored as it came.
  message.title = std::string(base::trim_white_space(*title));
  if (message.title.empty()) return std::nullopt;

  if (const auto* body = text_of(value, "body")) message.body = *body;
  if (const auto* label = text_of(value, "ctaLabel")) {
    if (!base::trim_white_space(*label).empty()) message.cta_label = *label;
  }
  if (const auto* url = text_of(value, "ctaUrl")) {
    // Another kind of link is left out but the message stays. An update without a link is then
    // refused by is_current().
    if (api::is_https_url(*url)) message.cta_url = *url;
  }
  // The flag is read for updates only; other kinds keep the default of Message.
  if (message.kind == MessageKind::update) {
    message.dismissible = flag_of(value, "dismissible").value_or(true);
  }
  message.notify = flag_of(value, "notify").value_or(false);
  message.min_version_code = code_of(value, "minVersionCode");
  message.max_version_code = code_of(value, "maxVersionCode");
  message.target_version_code = code_of(value, "targetVersionCode");
  message.ends_at = instant_of(value, "endsAt");
  message.updated_at = instant_of(value, "updatedAt");
  return message;
}

bool is_current(const Message& message, std::int64_t now_ms, std::int64_t version_code) {
  // The end is exclusive, the version bounds are inclusive: with a minimum of 10 and a maximum of
  // 20, versions 10 and 20 match, 9 and 21 do not.
  if (message.ends_at && now_ms >= *message.ends_at) return false;
  if (message.min_version_code && version_code < *message.min_version_code) return false;
  if (message.max_version_code && version_code > *message.max_version_code) return false;
  if (message.kind != MessageKind::update) return true;
  // An update also needs a link and a target above the installed version: target 30 applies to
  // version 29 but no longer to 30. Without a target it does not apply.
  return message.target_version_code && version_code < *message.target_version_code &&
         message.cta_url.has_value();
}

std::int64_t now_ms(const base::WallClock& clock) {
  const double millis = std::floor(clock.unix_millis());
  // Written as a negation so that NaN gives 0 as well.
  if (!(millis > 0)) return 0;
  // Stops just below the 64-bit limit of about 9.22e18, since casting a larger double is
  // undefined.
  if (millis >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(millis);
}

}  // namespace qv::messages
