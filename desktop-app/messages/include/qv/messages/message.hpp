#pragma once

// One in-app message as the views read it from a raw JSON value of the cached list, the rule
// that decides whether it is current, and the clock of the message code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/json/value.hpp"

namespace qv::messages {

enum class MessageKind { update, news, promo, maintenance };
enum class CtaAction { none, update, url };

std::string_view kind_text(MessageKind kind);
std::string_view action_text(CtaAction action);

struct Message {
  std::string id;
  MessageKind kind = MessageKind::news;
  CtaAction cta_action = CtaAction::none;
  bool modal = false;
  std::string title;
  std::string body;
  std::optional<std::string> cta_label;
  std::optional<std::string> cta_url;
  bool dismissible = true;
  bool notify = false;
  std::optional<std::int64_t> min_version_code;
  std::optional<std::int64_t> max_version_code;
  std::optional<std::int64_t> target_version_code;
  std::optional<std::int64_t> ends_at;
  std::optional<std::int64_t> updated_at;
};

// The message in `value`; none for a value that is not a usable message. Never logs.
std::optional<Message> parse_message(const json::Value& value);

// Whether `message` may be shown at `now_ms` (milliseconds since 1970) to an app whose
// version code is `version_code`.
bool is_current(const Message& message, std::int64_t now_ms, std::int64_t version_code);

// `clock` in whole milliseconds since 1970: 0 for a time before 1970, the largest value for
// one beyond the signed 64-bit range.
std::int64_t now_ms(const base::WallClock& clock);

}  // namespace qv::messages
