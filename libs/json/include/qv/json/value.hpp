#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qv/json/error.hpp"

namespace qv::json {

class Value;
using Array = std::vector<Value>;
// Members in document order. A key may occur more than once: whether that is an error is
// decided by the record that reads the object, not by the parser.
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

// A parsed JSON value. Numbers keep their source text so that integers of any width are
// read exactly by whoever knows the expected width. Values made by `parse` remember where
// they end in the text; values built in memory have no position.
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  static Value null(std::optional<Position> at = {});
  static Value boolean(bool b, std::optional<Position> at = {});
  // `text` must be a JSON number literal.
  static Value number(std::string text, std::optional<Position> at = {});
  static Value string(std::string s, std::optional<Position> at = {});
  static Value array(Array items, std::optional<Position> at = {});
  static Value object(Object members, std::optional<Position> at = {});

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors; calling one for another kind is a programming error (asserted).
  bool as_bool() const;
  const std::string& number_text() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;

  // Number views. `as_u64` and `as_i64` give nothing for a number with a fraction or
  // exponent or outside the type's range; `as_double` accepts every number.
  bool is_integer() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  double as_double() const;

  // Where the value ends in the parsed text (its last character).
  const std::optional<Position>& position() const { return at_; }

  // What the value is, as failure texts name it: "null", "boolean `true`", "integer `-1`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  friend bool operator==(const Value&, const Value&);

 private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  using Data = std::variant<std::monostate, bool, NumberText, std::string, Array, Object>;
  Value(Data data, std::optional<Position> at) : data_(std::move(data)), at_(at) {}

  Data data_;
  std::optional<Position> at_;
};

// Parses one JSON value (with optional white space around it) from UTF-8 text.
// Strict: no comments, no trailing commas, no trailing text, strings must be valid UTF-8
// and may not hold raw control characters, nesting deeper than 128 fails.
// Keys that repeat are kept (see Object).
Result<Value> parse(std::string_view text);

}  // namespace qv::json
