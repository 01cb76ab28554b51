#pragma once

// The content of "messages.json": the install id, the cached messages as received, the
// per-message bookkeeping, the language state and the latest release; its two readers and its
// one compact written form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/json/value.hpp"

namespace qv::messages {

// An inbox entry of an earlier generation of the app, kept and written back unchanged.
struct InboxEntry {
  json::Value message;
  std::int64_t received_at = 0;
  bool read = false;
  friend bool operator==(const InboxEntry&, const InboxEntry&) = default;
};

// Times are milliseconds since 1970. The maps keep their keys in ascending byte order.
struct State {
  std::optional<std::string> install_id;
  std::vector<json::Value> cached;
  std::int64_t last_check_in_at = 0;
  std::optional<std::string> locale;
  std::optional<std::string> last_sent_locale;
  std::vector<std::string> dismissed;
  std::map<std::string, std::int64_t> snoozed;
  std::vector<std::string> shown;
  std::vector<std::string> notified;
  std::vector<std::string> reported;
  std::map<std::string, std::int64_t> seen_at;
  std::optional<std::int64_t> latest_release_code;
  std::optional<std::string> latest_release_name;
  std::vector<InboxEntry> inbox;
  friend bool operator==(const State&, const State&) = default;
};

// The state in stored bytes: one JSON object and nothing but white space after it. Unknown
// keys are skipped; a repeated key, a wrong type or a number that is not a signed 64-bit
// integer makes the whole state invalid (the failure's text).
Result<State, std::string> read_state(std::string_view bytes);
// The same rules for a value already parsed.
Result<State, std::string> read_state(const json::Value& value);

// The compact form: all fourteen keys in their order, null for an absent optional.
std::string write_state(const State& state);

// Appends `value` to `out` as compact JSON, numbers as they were received.
void write_value(std::string& out, const json::Value& value);
// `text` as a JSON string.
std::string json_text(std::string_view text);

}  // namespace qv::messages
