/*
 * Builds JSON values and reads them back by kind. The factories store a payload in one variant
 * with an optional source position, and the accessors take it out again for callers that have
 * checked the kind first. Numbers stay as their source text until as_u64, as_i64 or as_double
 * converts them, so no digits are lost before the wanted width is known.
 */
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "qv/json/value.hpp"

namespace qv::json {

Value Value::null(std::optional<Position> at) { return Value(Data{}, at); }
Value Value::boolean(bool b, std::optional<Position> at) { return Value(Data{b}, at); }
Value Value::number(std::string text, std::optional<Position> at) {
  // The NumberText wrapper keeps a number apart from a string, though both hold text: 12 and "12"
  // land in different alternatives.
  return Value(Data{NumberText{std::move(text)}}, at);
}
Value Value::string(std::string s, std::optional<Position> at) {
  return Value(Data{std::in_place_type<std::string>, std::move(s)}, at);
}
Value Value::array(Array items, std::optional<Position> at) {
  return Value(Data{std::move(items)}, at);
}
Value Value::object(Object members, std::optional<Position> at) {
  return Value(Data{std::move(members)}, at);
}

bool Value::as_bool() const {
  // The caller must check the kind first. With asserts compiled out, std::get still throws
  // std::bad_variant_access on a mismatch.
  assert(kind() == Kind::Bool);
  return std::get<bool>(data_);
}
const std::string& Value::number_text() const {
  assert(kind() == Kind::Number);
  return std::get<NumberText>(data_).text;
}
const std::string& Value::as_string() const {
  assert(kind() == Kind::String);
  return std::get<std::string>(data_);
}
const Array& Value::as_array() const {
  assert(kind() == Kind::Array);
  return std::get<Array>(data_);
}
const Object& Value::as_object() const {
  assert(kind() == Kind::Object);
  return std::get<Object>(data_);
}

bool Value::is_integer() const {
  if (kind() != Kind::Number) return false;
  // Judged by spelling, not by value: 1e3 is whole but counts as floating point, so as_u64 and
  // as_i64 refuse it.
  return number_text().find_first_of(".eE") == std::string::npos;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_integer()) return std::nullopt;
  const auto& t = number_text();
  if (t.front() == '-') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // from_chars stops at the first character it cannot use, so the end is checked as well as the
  // error. 18446744073709551616 is one past the maximum and gives nullopt through ec.
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_integer()) return std::nullopt;
  const auto& t = number_text();
  std::int64_t n = 0;
  // The minus sign is parsed along with the digits, so -9223372036854775808 is read without first
  // needing its positive counterpart, which would not fit.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return n;
}

double Value::as_double() const {
  assert(kind() == Kind::Number);
  // strtod is locale-dependent only for the decimal point, which the C locale of this
  // process keeps as '.'; from_chars for double is not in libstdc++ 12 for every target.
  return std::strtod(number_text().c_str(), nullptr);
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", as_bool());
    case Kind::Number:
      if (is_integer()) return fmt::format("integer `{}`", number_text());
      return fmt::format("floating point `{}`", number_text());
    case Kind::String:
      return fmt::format("string \"{}\"", as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// Positions take no part in equality, so a parsed value can equal one built in memory.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace qv::json
