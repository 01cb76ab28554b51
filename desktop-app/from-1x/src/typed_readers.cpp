/*
 * Reads single settings out of the 1.x defaults dictionary and converts them to the types 2.0
 * works with. Each keyed reader looks its key up with find, accepts the stored kinds that can
 * stand for the wanted type, and appends a line to the caller's notes when a present value cannot
 * be used. JSON lists build on the JSON reader, while the location and time helpers convert values
 * that were already extracted.
 */
#include "typed_readers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "qv/base/text.hpp"

namespace qv::from_1x {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxMagnitude = static_cast<std::uint64_t>(kMax);

// Entries must be lower case, because location_id lowers its input before comparing.
constexpr std::array<std::string_view, 20> kLocations = {
    "paris",    "gravelinnes", "spain",  "milan",       "limburg", "amsterdam", "switzerland",
    "london",   "dublin",      "canada", "los_angeles", "miami",   "new_york",  "palo_alto",
    "hongkong", "mumbai",      "osaka",  "singapore",   "sydney",  "dubai"};

void not_a(Notes& notes, std::string_view key, std::string_view what) {
  notes.push_back(fmt::format("defaults `{}`: not {}, default used", key, what));
}

// A trimmed decimal text with an optional sign, within the signed 64-bit range.
std::optional<std::int64_t> decimal(std::string_view text) {
  text = base::trim_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The negative side reaches one further, to 2^63.
  const std::uint64_t limit = kMaxMagnitude + (negative ? 1 : 0);
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot overflow. With the positive limit,
    // 922337203685477580 may be followed by 7 but not by 8.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Subtracting one before the cast and again after it reaches -2^63 without overflow; zero is
  // handled apart because magnitude - 1 would wrap.
  if (negative) return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
  return static_cast<std::int64_t>(magnitude);
}

// Integers above the signed range are capped, but decimal texts beyond it give none. A real such
// as 1.5 is cut to 1, while the text "1.5" is refused. Booleans, dates and containers give none.
std::optional<std::int64_t> number_of(const PlistValue& value) {
  if (const auto* integer = std::get_if<PlistInteger>(&value.value)) {
    if (integer->wide) return std::nullopt;
    if (integer->negative) {
      if (integer->magnitude > kMaxMagnitude + 1) return std::nullopt;
      return 0;  // every negative count becomes 0
    }
    return static_cast<std::int64_t>(std::min(integer->magnitude, kMaxMagnitude));
  }
  if (const auto* real = std::get_if<double>(&value.value)) {
    if (!std::isfinite(*real)) return std::nullopt;
    const double cut = std::trunc(*real);
    // Casting a double outside the signed 64-bit range is undefined, so both ends are clamped
    // first. The bound is 2^63 because the largest int64 has no exact double; -2^63 has one and
    // may be cast.
    if (cut >= 9223372036854775808.0) return kMax;
    if (cut < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(cut);
  }
  if (const auto* text = std::get_if<std::string>(&value.value)) return decimal(*text);
  return std::nullopt;
}

}  // namespace

std::optional<bool> read_bool(const PlistDictionary& defaults, Notes& notes, std::string_view key) {
  const auto* value = find(defaults, key);
  if (value == nullptr) return std::nullopt;
  if (const auto* flag = std::get_if<bool>(&value->value)) return *flag;
  // Accepts the integers 0 and 1 as well; 2, or a text such as "YES", gives a note and none.
  if (const auto* integer = std::get_if<PlistInteger>(&value->value);
      integer != nullptr && !integer->wide && !integer->negative && integer->magnitude <= 1) {
    return integer->magnitude == 1;
  }
  not_a(notes, key, "a boolean");
  return std::nullopt;
}

std::optional<std::string> read_string(const PlistDictionary& defaults, Notes& notes,
                                       std::string_view key) {
  const auto* value = find(defaults, key);
  if (value == nullptr) return std::nullopt;
  const auto* text = std::get_if<std::string>(&value->value);
  if (text == nullptr) {
    not_a(notes, key, "a string");
    return std::nullopt;
  }
  const auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::int64_t read_number(const PlistDictionary& defaults, Notes& notes, std::string_view key) {
  const auto* value = find(defaults, key);
  if (value == nullptr) return 0;
  const auto number = number_of(*value);
  if (!number) {
    not_a(notes, key, "a number");
    return 0;
  }
  // Negative reals and texts reach this point and become 0 without a note, as negative integers
  // already did in number_of.
  return std::max<std::int64_t>(*number, 0);
}

std::optional<json::Value> read_json(const PlistDictionary& defaults, Notes& notes,
                                     std::string_view key) {
  const auto* value = find(defaults, key);
  if (value == nullptr) return std::nullopt;
  std::string_view text;
  if (const auto* data = std::get_if<PlistData>(&value->value)) {
    // The view refers to the bytes inside the dictionary, so nothing is copied before parsing.
    text = data->bytes;
  } else if (const auto* string = std::get_if<std::string>(&value->value)) {
    text = *string;
  } else {
    not_a(notes, key, "JSON data");
    return std::nullopt;
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    notes.push_back(fmt::format("defaults `{}`: unreadable JSON ({}), default used", key,
                                parsed.error().text()));
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<json::Array> read_json_list(const PlistDictionary& defaults, Notes& notes,
                                          std::string_view key) {
  auto value = read_json(defaults, notes, key);
  // No note here: read_json has already added one unless the key is missing.
  if (!value) return std::nullopt;
  if (value->kind() != json::Value::Kind::Array) {
    notes.push_back(fmt::format(
        "defaults `{}`: unreadable JSON (invalid type: {}, expected an array), default used", key,
        value->describe()));
    return std::nullopt;
  }
  return value->as_array();
}

// Only ASCII letters are lowered and inner spaces stay: "London" gives "london", but "New York"
// does not match "new_york".
std::optional<std::string> location_id(std::string_view server) {
  std::string lowered(base::trim_white_space(server));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::ranges::find(kLocations, lowered) == kLocations.end()) return std::nullopt;
  return lowered;
}

std::optional<std::string> location_for_server(Notes& notes, std::string_view key,
                                               std::string_view server) {
  auto location = location_id(server);
  if (!location) {
    // The note quotes the server as it was passed in, before trimming and lowering.
    notes.push_back(fmt::format("defaults `{}`: server `{}` has no 2.0 location", key, server));
  }
  return location;
}

std::optional<std::int64_t> time_millis(const json::Value& time) {
  if (time.kind() != json::Value::Kind::Number) return std::nullopt;
  // The constant is the number of seconds from 1970 to 2001, so 0.5 becomes 978307200500. Rounding
  // absorbs small floating-point errors that truncation would turn into a lost millisecond.
  const double millis = std::round((time.as_double() + 978307200.0) * 1000.0);
  // Below 1e15 each whole millisecond has an exact double and the cast is defined. Times before
  // 1970 pass as negative numbers.
  if (!std::isfinite(millis) || std::fabs(millis) >= 1e15) return std::nullopt;
  return static_cast<std::int64_t>(millis);
}

}  // namespace qv::from_1x
