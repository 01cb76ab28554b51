/*
 * Turns parsed Values into C++ values and back into nlohmann documents, with failure messages in
 * one common wording. A record is read by open(), which checks for an object, then by field
 * declarations that add() queues up, then by finish(), which runs the queued readers against the
 * object's members. Enum readers return an index into the caller's name list. Failures travel as
 * returned Errors with the position of the offending value, or of the object's end when a field is
 * missing. RecordReader points at the Value instead of copying it, so the Value must outlive
 * finish().
 */
#include "qv/json/codec.hpp"

#include <fmt/format.h>

#include <cmath>

namespace qv::json {

std::string compact(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty(const Json& json) {
  return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

Error invalid_type(const Value& at, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", at.describe(), expected),
               at.position());
}

Error invalid_value(const Value& at, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", at.describe(), expected),
               at.position());
}

Error missing_field(std::string_view key, const std::optional<Position>& at) {
  return Error(fmt::format("missing field `{}`", key), at);
}

Error duplicate_field(std::string_view key, const std::optional<Position>& at) {
  return Error(fmt::format("duplicate field `{}`", key), at);
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                      const std::optional<Position>& at) {
  std::string list;
  if (expected.empty()) {
    list = "no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", name, list), at);
}

// ---- RecordReader ----

Result<RecordReader> RecordReader::open(const Value& value, std::string_view name) {
  if (value.kind() != Value::Kind::Object) return unexpected(invalid_type(value, name));
  return RecordReader(value, name);
}

RecordReader& RecordReader::add(std::string_view key, Presence presence,
                                std::function<std::optional<Error>(const Value&)> read) {
  fields_.push_back(Field{std::string(key), presence, std::move(read)});
  return *this;
}

Result<void> RecordReader::finish() {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [key, member] : value_->as_object()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      // Fields are searched in declaration order and a match ends the search, so of two
      // declarations with one key only the first gets the value.
      if (fields_[i].key != key) continue;
      // A repeated key fails where its second value stands.
      if (seen[i]) return unexpected(duplicate_field(key, member.position()));
      seen[i] = true;
      if (auto error = fields_[i].read(member)) return unexpected(std::move(*error));
      break;
    }
  }
  // Runs after the walk because members may come in any order. With a and b required, {"b":1}
  // fails on a, and {} also names a, the first declared.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::Required) {
      return unexpected(missing_field(fields_[i].key, value_->position()));
    }
  }
  return {};
}

// ---- Tags and names ----

Result<std::size_t> read_tag(const Value& value, std::string_view enum_name,
                             std::span<const std::string_view> names) {
  if (value.kind() != Value::Kind::Object) return unexpected(invalid_type(value, enum_name));
  const Value* tag = nullptr;
  // The walk goes on past the first tag to catch a second one, so {"type":1,"type":"x"} fails as a
  // duplicate before the kind of the tag is looked at.
  for (const auto& [key, member] : value.as_object()) {
    if (key != "type") continue;
    if (tag) return unexpected(duplicate_field("type", member.position()));
    tag = &member;
  }
  if (!tag) return unexpected(missing_field("type", value.position()));
  if (tag->kind() != Value::Kind::String)
    return unexpected(invalid_type(*tag, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == tag->as_string()) return i;
  }
  return unexpected(unknown_variant(tag->as_string(), names, tag->position()));
}

Result<std::size_t> read_name(const Value& value, std::string_view enum_name,
                              std::span<const std::string_view> names) {
  if (value.kind() != Value::Kind::String) return unexpected(invalid_type(value, enum_name));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == value.as_string()) return i;
  }
  return unexpected(unknown_variant(value.as_string(), names, value.position()));
}

Json tagged(std::string_view type) {
  Json out = Json::object();
  out["type"] = std::string(type);
  return out;
}

Json to_document(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return value.as_bool();
    case Value::Kind::Number:
      // Order matters: 7 is stored as unsigned, -7 falls through to signed, and 1.5 or an integer
      // outside both ranges becomes a double. Going straight to double would lose digits above
      // 2^53.
      if (auto u = value.as_u64()) return *u;
      if (auto i = value.as_i64()) return *i;
      return Codec<double>::write(value.as_double());
    case Value::Kind::String:
      return value.as_string();
    case Value::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : value.as_array()) out.push_back(to_document(item));
      return out;
    }
    case Value::Kind::Object: {
      Json out = Json::object();
      // ordered_json keeps the first place of a key; assignment replaces its value.
      for (const auto& [key, member] : value.as_object()) out[key] = to_document(member);
      return out;
    }
  }
  return nullptr;
}

// ---- Primitive codecs ----

Result<bool> Codec<bool>::read(const Value& v) {
  if (v.kind() != Value::Kind::Bool) return unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::string> Codec<std::string>::read(const Value& v) {
  if (v.kind() != Value::Kind::String) return unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

Result<base::SecureString> Codec<base::SecureString>::read(const Value& v) {
  // The message describes a value of another kind, so string contents do not enter the error text.
  if (v.kind() != Value::Kind::String) return unexpected(invalid_type(v, "a string"));
  return base::SecureString(v.as_string());
}

Result<double> Codec<double>::read(const Value& v) {
  if (v.kind() != Value::Kind::Number) return unexpected(invalid_type(v, "f64"));
  double d = v.as_double();
  if (!std::isfinite(d)) return unexpected(invalid_value(v, "f64"));
  return d;
}

Json Codec<double>::write(double d) {
  // JSON has no form for infinity or NaN. The null does not read back as a double: read() rejects
  // it as an invalid type.
  if (!std::isfinite(d)) return nullptr;
  return d;
}

Result<std::uint64_t> read_unsigned(const Value& v, unsigned bits, std::string_view expected) {
  if (v.kind() != Value::Kind::Number) return unexpected(invalid_type(v, expected));
  // 1.5 is refused here as a wrong type, while -1 has the right type and fails below as a wrong
  // value.
  if (!v.is_integer()) return unexpected(invalid_type(v, expected));
  auto n = v.as_u64();
  if (!n) return unexpected(invalid_value(v, expected));  // negative or beyond 64 bits
  // Shifting a 64-bit number by 64 is undefined, hence the first test. With bits 8, 255 >> 8 is 0
  // and passes; 256 >> 8 is 1 and fails.
  if (bits < 64 && *n >> bits) return unexpected(invalid_value(v, expected));
  return *n;
}

Result<std::int64_t> read_signed(const Value& v) {
  if (v.kind() != Value::Kind::Number || !v.is_integer()) {
    return unexpected(invalid_type(v, "i64"));
  }
  auto n = v.as_i64();
  if (!n) return unexpected(invalid_value(v, "i64"));
  return *n;
}

}  // namespace qv::json
