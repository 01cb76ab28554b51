#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/secure_buffer.hpp"
#include "qv/json/error.hpp"
#include "qv/json/value.hpp"

namespace qv::json {

// Records are written through nlohmann's ordered JSON, which keeps keys in insertion order.
using Json = nlohmann::ordered_json;

// Compact form: no white space outside strings, control characters escaped, so the text
// never holds a raw line break. Invalid UTF-8 in a string is replaced, never thrown.
std::string compact(const Json& json);
// Pretty form: two-space indentation, "key": value, as the stored files use.
std::string pretty(const Json& json);

// Typed reading and writing. Specialise Codec<T> with
//   static Result<T> read(const Value&);
//   static Json write(const T&);
// Codecs for bool, std::string, unsigned and signed integers, double and std::vector<T>
// are provided below.
template <class T>
struct Codec;

template <class T>
Result<T> read(const Value& value) {
  return Codec<T>::read(value);
}

template <class T>
Json write(const T& value) {
  return Codec<T>::write(value);
}

// Parses `text` and reads a T from it; the failure carries the position in the text.
template <class T>
Result<T> from_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return unexpected(std::move(value.error()));
  return Codec<T>::read(*value);
}

template <class T>
std::string to_compact(const T& value) {
  return compact(Codec<T>::write(value));
}

// Failure texts, positioned at `at` (the offending value).
Error invalid_type(const Value& at, std::string_view expected);
Error invalid_value(const Value& at, std::string_view expected);
Error missing_field(std::string_view key, const std::optional<Position>& at);
Error duplicate_field(std::string_view key, const std::optional<Position>& at);
// "unknown variant `{}`, expected ..." with the accepted names each in backquotes: one
// name alone, two joined by " or ", more after "one of " separated by ", ".
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                      const std::optional<Position>& at);

// Reads the keys of one JSON object into the fields of a record.
//
// Fields are declared first, then `finish` walks the object's members in document order:
// a declared key is read into its field (a failure stops the walk), a declared key seen a
// second time fails with "duplicate field", an undeclared key is skipped with its value.
// Finally the first required field that was not seen, in declaration order, fails with
// "missing field" positioned at the end of the object. Nothing is written into the
// bound variables unless the value reads, but earlier fields may already be written when
// a later one fails; callers drop the whole record on failure.
//
// The bound references must outlive `finish`.
class RecordReader {
 public:
  // Fails with "invalid type: ..., expected {name}" unless `value` is an object.
  static Result<RecordReader> open(const Value& value, std::string_view name);

  // Present and not null.
  template <class T>
  RecordReader& required(std::string_view key, T& out) {
    return add(key, Presence::Required, [&out](const Value& v) { return assign(v, out); });
  }
  // Missing leaves `out` as it is (its default); null fails as a type error.
  template <class T>
  RecordReader& defaulted(std::string_view key, T& out) {
    return add(key, Presence::Defaulted, [&out](const Value& v) { return assign(v, out); });
  }
  // Missing or null reads as absent.
  template <class T>
  RecordReader& optional(std::string_view key, std::optional<T>& out) {
    return add(key, Presence::Defaulted, [&out](const Value& v) -> std::optional<Error> {
      if (v.is_null()) {
        out.reset();
        return std::nullopt;
      }
      auto r = Codec<T>::read(v);
      if (!r) return std::move(r.error());
      out = std::move(*r);
      return std::nullopt;
    });
  }
  // A field read by the caller's own function (for bodies that are not a Codec type).
  RecordReader& custom(std::string_view key, bool required,
                       std::function<std::optional<Error>(const Value&)> read) {
    return add(key, required ? Presence::Required : Presence::Defaulted, std::move(read));
  }

  Result<void> finish();

  const Value& value() const { return *value_; }
  const std::string& name() const { return name_; }

 private:
  enum class Presence { Required, Defaulted };
  struct Field {
    std::string key;
    Presence presence;
    std::function<std::optional<Error>(const Value&)> read;
  };

  RecordReader(const Value& value, std::string_view name) : value_(&value), name_(name) {}
  RecordReader& add(std::string_view key, Presence presence,
                    std::function<std::optional<Error>(const Value&)> read);

  template <class T>
  static std::optional<Error> assign(const Value& v, T& out) {
    auto r = Codec<T>::read(v);
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
  }

  const Value* value_;
  std::string name_;
  std::vector<Field> fields_;
};

// The "type" tag of an internally tagged enum: `value` must be an object with exactly one
// "type" key holding one of `names`. Result: the index of the name in `names`.
// Failures: not an object ("invalid type: ..., expected {enum_name}"), "duplicate field
// `type`", "missing field `type`", a tag that is not a string, "unknown variant".
Result<std::size_t> read_tag(const Value& value, std::string_view enum_name,
                             std::span<const std::string_view> names);

// A bare-string enum: `value` must be a string equal to one of `names`.
Result<std::size_t> read_name(const Value& value, std::string_view enum_name,
                              std::span<const std::string_view> names);

// Starts the written form of a tagged variant: an object whose first key is "type".
Json tagged(std::string_view type);

// The strict reader's value in the writer's form. A repeated key keeps its last value at the
// place where the key first stood; a number too large for a double is written as the writer
// writes such doubles.
Json to_document(const Value& value);

// ---- Codecs of the JSON primitives ----

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v);
  static Json write(bool b) { return b; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v);
  static Json write(const std::string& s) { return s; }
};

// A secret text (a sign-in token): read into a wiping buffer; written as a plain JSON string,
// which the caller's document then holds.
template <>
struct Codec<base::SecureString> {
  static Result<base::SecureString> read(const Value& v);
  static Json write(const base::SecureString& s) { return s.view(); }
};

template <>
struct Codec<double> {
  // Non-finite values are written as null.
  static Result<double> read(const Value& v);
  static Json write(double d);
};

// Reads an unsigned integer no wider than `bits`; `expected` names the type ("u64").
Result<std::uint64_t> read_unsigned(const Value& v, unsigned bits, std::string_view expected);
Result<std::int64_t> read_signed(const Value& v);

template <class To>
Result<To> narrow(Result<std::uint64_t> r) {
  if (!r) return unexpected(std::move(r.error()));
  return static_cast<To>(*r);
}

template <>
struct Codec<std::uint64_t> {
  static Result<std::uint64_t> read(const Value& v) { return read_unsigned(v, 64, "u64"); }
  static Json write(std::uint64_t n) { return n; }
};
template <>
struct Codec<std::uint32_t> {
  static Result<std::uint32_t> read(const Value& v) {
    return narrow<std::uint32_t>(read_unsigned(v, 32, "u32"));
  }
  static Json write(std::uint32_t n) { return n; }
};
template <>
struct Codec<std::uint16_t> {
  static Result<std::uint16_t> read(const Value& v) {
    return narrow<std::uint16_t>(read_unsigned(v, 16, "u16"));
  }
  static Json write(std::uint16_t n) { return n; }
};
template <>
struct Codec<std::uint8_t> {
  static Result<std::uint8_t> read(const Value& v) {
    return narrow<std::uint8_t>(read_unsigned(v, 8, "u8"));
  }
  static Json write(std::uint8_t n) { return n; }
};
template <>
struct Codec<std::int64_t> {
  static Result<std::int64_t> read(const Value& v) { return read_signed(v); }
  static Json write(std::int64_t n) { return n; }
};

// Arrays: every element must read as T; the first failing element fails the array.
template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    if (v.kind() != Value::Kind::Array) return unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) {
      auto r = Codec<T>::read(item);
      if (!r) return unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Json write(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(Codec<T>::write(item));
    return out;
  }
};

// Optional values are written as null when absent (reading goes through
// RecordReader::optional, which also takes a missing key).
template <class T>
Json write_optional(const std::optional<T>& v) {
  return v ? Codec<T>::write(*v) : Json(nullptr);
}

}  // namespace qv::json
