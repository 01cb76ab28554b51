/*
 * Converts the saved message state to and from JSON. Reading is table-driven: read_state() maps
 * each key to a small reader that checks the type and fills one field, and read_members() walks
 * the object and calls them. The first error stops the reading and refuses the whole state, with a
 * text that names the key and, where known, the position. write_state() builds the text by hand
 * with the same keys, so a field added on one side must be added on the other. json_text() and
 * write_value() serve other code that needs JSON text as well.
 */
#include "qv/messages/state.hpp"

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

namespace qv::messages {
namespace {

using Kind = json::Value::Kind;

// Empty when the value carries no position, so that messages can append it unconditionally.
std::string where(const json::Value& value) {
  if (!value.position()) return {};
  return fmt::format(" at line {} column {}", value.position()->line, value.position()->column);
}

Result<void, std::string> wrong(const json::Value& value, std::string_view key,
                                std::string_view expected) {
  return unexpected(
      fmt::format("`{}` is {}, expected {}{}", key, value.describe(), expected, where(value)));
}

// Walks an object's members: each key once, its reader called; unknown keys skipped.
using MemberReader = std::function<Result<void, std::string>(const json::Value&)>;

Result<void, std::string> read_members(const json::Value& object, std::string_view what,
                                       const std::map<std::string_view, MemberReader>& readers,
                                       std::vector<std::string_view> required = {}) {
  if (object.kind() != Kind::Object) return wrong(object, what, "an object");
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, value] : object.as_object()) {
    // Recorded before the reader is looked up, so a repeated unknown key is refused too.
    if (!seen.insert(key).second) {
      return unexpected(fmt::format("duplicate field `{}`{}", key, where(value)));
    }
    auto reader = readers.find(key);
    // Unknown keys do not fail the reading, but they are not kept: the next write_state() leaves
    // them out.
    if (reader == readers.end()) continue;
    if (auto read = reader->second(value); !read) return read;
  }
  // Checked at the end, when all keys have been seen. A key that is neither present nor required
  // leaves its field at the default.
  for (auto key : required) {
    if (!seen.contains(key)) {
      return unexpected(fmt::format("missing field `{}`{}", key, where(object)));
    }
  }
  return {};
}

// The reader keeps a reference to `out` and a view of `key`, so both must outlive it. The callers
// here pass string literals and fields of a local that stays in place while the readers run. The
// other reader makers follow the same rule.
MemberReader integer(std::string_view key, std::int64_t& out) {
  return [key, &out](const json::Value& value) -> Result<void, std::string> {
    // Also refuses numbers without a 64-bit integer value.
    if (value.kind() != Kind::Number || !value.as_i64()) return wrong(value, key, "an integer");
    out = *value.as_i64();
    return {};
  };
}

MemberReader optional_integer(std::string_view key, std::optional<std::int64_t>& out) {
  return [key, &out](const json::Value& value) -> Result<void, std::string> {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    // Read into a local first, so a wrong value leaves `out` as it was.
    std::int64_t number = 0;
    if (auto read = integer(key, number)(value); !read) return read;
    out = number;
    return {};
  };
}

MemberReader optional_text(std::string_view key, std::optional<std::string>& out) {
  return [key, &out](const json::Value& value) -> Result<void, std::string> {
    // Null clears the field, just as write_optional() writes an absent text as null.
    if (value.is_null()) {
      out.reset();
      return {};
    }
    if (value.kind() != Kind::String) return wrong(value, key, "a string or null");
    out = value.as_string();
    return {};
  };
}

MemberReader texts(std::string_view key, std::vector<std::string>& out) {
  return [key, &out](const json::Value& value) -> Result<void, std::string> {
    if (value.kind() != Kind::Array) return wrong(value, key, "an array of strings");
    // Collected apart and moved over at the end, so a wrong item does not leave half a list in
    // `out`.
    std::vector<std::string> list;
    for (const auto& item : value.as_array()) {
      if (item.kind() != Kind::String) return wrong(item, key, "a string");
      list.push_back(item.as_string());
    }
    out = std::move(list);
    return {};
  };
}

MemberReader times(std::string_view key, std::map<std::string, std::int64_t>& out) {
  return [key, &out](const json::Value& value) -> Result<void, std::string> {
    std::map<std::string, std::int64_t> map;
    if (value.kind() != Kind::Object) return wrong(value, key, "an object");
    for (const auto& [id, time] : value.as_object()) {
      if (time.kind() != Kind::Number || !time.as_i64()) return wrong(time, key, "an integer");
      // A repeated id overwrites its entry: two members named "a" leave a map of size 1 against an
      // object of size 2, which the comparison below detects.
      map[id] = *time.as_i64();
    }
    // A repeated id is refused like any repeated key.
    if (map.size() != value.as_object().size()) {
      return unexpected(fmt::format("duplicate field in `{}`{}", key, where(value)));
    }
    out = std::move(map);
    return {};
  };
}

MemberReader values(std::string_view key, std::vector<json::Value>& out) {
  return [key, &out](const json::Value& value) -> Result<void, std::string> {
    if (value.kind() != Kind::Array) return wrong(value, key, "an array");
    // The items are taken as they are. What they contain is judged later by parse_message(), so an
    // odd message does not make the state unreadable.
    out = value.as_array();
    return {};
  };
}

// The readers refer to the local `entry` and are done before it is returned.
Result<InboxEntry, std::string> read_entry(const json::Value& value) {
  InboxEntry entry;
  std::map<std::string_view, MemberReader> readers = {
      {"message",
       [&entry](const json::Value& message) -> Result<void, std::string> {
         // Any JSON value is accepted here, null included; only the presence of the key is
         // required.
         entry.message = message;
         return {};
       }},
      {"receivedAt", integer("receivedAt", entry.received_at)},
      {"read",
       [&entry](const json::Value& read) -> Result<void, std::string> {
         if (read.kind() != Kind::Bool) return wrong(read, "read", "a boolean");
         entry.read = read.as_bool();
         return {};
       }},
  };
  // Unlike the state itself, an entry must have all three keys.
  auto read = read_members(value, "inbox entry", readers, {"message", "receivedAt", "read"});
  if (!read) return unexpected(std::move(read.error()));
  return entry;
}

MemberReader inbox(std::vector<InboxEntry>& out) {
  return [&out](const json::Value& value) -> Result<void, std::string> {
    if (value.kind() != Kind::Array) return wrong(value, "inbox", "an array");
    std::vector<InboxEntry> entries;
    for (const auto& item : value.as_array()) {
      auto entry = read_entry(item);
      // One wrong entry refuses the whole inbox and with it the state.
      if (!entry) return unexpected(std::move(entry.error()));
      entries.push_back(std::move(*entry));
    }
    out = std::move(entries);
    return {};
  };
}

void write_texts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += json_text(list[i]);
  }
  out += ']';
}

// std::map iterates in key order, so equal maps give the same text.
void write_times(std::string& out, const std::map<std::string, std::int64_t>& map) {
  out += '{';
  bool first = true;
  for (const auto& [id, time] : map) {
    if (!first) out += ',';
    first = false;
    out += json_text(id);
    out += ':';
    out += std::to_string(time);
  }
  out += '}';
}

void write_optional(std::string& out, const std::optional<std::string>& text) {
  out += text ? json_text(*text) : "null";
}

}  // namespace

// Gives the text quoted and escaped on one line. Non-ASCII characters stay as UTF-8, and invalid
// bytes become the replacement character; with the library's default handler they would throw.
std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends to `out` and calls itself for nested values, so its depth follows the nesting of the
// JSON.
void write_value(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case Kind::Number:
      // Copied as text, without a detour through a double that could round a large integer.
      out += value.number_text();
      return;
    case Kind::String:
      out += json_text(value.as_string());
      return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      // Members keep the order in which as_object() gives them.
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        out += json_text(key);
        out += ':';
        write_value(out, member);
      }
      out += '}';
      return;
    }
  }
}

Result<State, std::string> read_state(const json::Value& value) {
  State state;
  // Each reader points at a field of the local `state`, so the table must be used before `state`
  // is returned.
  const std::map<std::string_view, MemberReader> readers = {
      {"installId", optional_text("installId", state.install_id)},
      {"cached", values("cached", state.cached)},
      {"lastCheckInAt", integer("lastCheckInAt", state.last_check_in_at)},
      {"locale", optional_text("locale", state.locale)},
      {"lastSentLocale", optional_text("lastSentLocale", state.last_sent_locale)},
      {"dismissed", texts("dismissed", state.dismissed)},
      {"snoozed", times("snoozed", state.snoozed)},
      {"shown", texts("shown", state.shown)},
      {"notified", texts("notified", state.notified)},
      {"reported", texts("reported", state.reported)},
      {"seenAt", times("seenAt", state.seen_at)},
      {"latestReleaseCode", optional_integer("latestReleaseCode", state.latest_release_code)},
      {"latestReleaseName", optional_text("latestReleaseName", state.latest_release_name)},
      {"inbox", inbox(state.inbox)},
  };
  // No key is required: "{}" gives a default State, and a file written without one of these keys
  // can still be read.
  auto read = read_members(value, "the state", readers);
  if (!read) return unexpected(std::move(read.error()));
  return state;
}

Result<State, std::string> read_state(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return unexpected(value.error().text());
  return read_state(*value);
}

// Writes each key even when its value is absent or empty, so a State with no identifier and no
// messages begins {"installId":null,"cached":[]. Texts and ids go through json_text(), since any
// of them may need escaping.
std::string write_state(const State& state) {
  std::string out = "{\"installId\":";
  write_optional(out, state.install_id);
  out += ",\"cached\":[";
  for (std::size_t i = 0; i < state.cached.size(); ++i) {
    if (i > 0) out += ',';
    // Writes the raw message, including members that parse_message() does not use, so they survive
    // a restart.
    write_value(out, state.cached[i]);
  }
  out += "],\"lastCheckInAt\":" + std::to_string(state.last_check_in_at);
  out += ",\"locale\":";
  write_optional(out, state.locale);
  out += ",\"lastSentLocale\":";
  write_optional(out, state.last_sent_locale);
  out += ",\"dismissed\":";
  write_texts(out, state.dismissed);
  out += ",\"snoozed\":";
  write_times(out, state.snoozed);
  out += ",\"shown\":";
  write_texts(out, state.shown);
  out += ",\"notified\":";
  write_texts(out, state.notified);
  out += ",\"reported\":";
  write_texts(out, state.reported);
  out += ",\"seenAt\":";
  write_times(out, state.seen_at);
  out += ",\"latestReleaseCode\":";
  out += state.latest_release_code ? std::to_string(*state.latest_release_code) : "null";
  out += ",\"latestReleaseName\":";
  write_optional(out, state.latest_release_name);
  out += ",\"inbox\":[";
  // Each entry gets the three keys that read_entry() requires; leaving one out would make the
  // saved state unreadable.
  for (std::size_t i = 0; i < state.inbox.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"message\":";
    write_value(out, state.inbox[i].message);
    out += ",\"receivedAt\":" + std::to_string(state.inbox[i].received_at);
    out += ",\"read\":";
    out += state.inbox[i].read ? "true" : "false";
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace qv::messages
