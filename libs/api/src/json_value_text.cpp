/*
 * Converts parsed JSON values to compact text and collapses repeated object keys. Both paths walk
 * the value recursively and treat duplicates alike: the key keeps its first place and takes its
 * last value. One yields text, the other a new value that still carries source positions.
 */
#include "json_value_text.hpp"

#include <cstddef>
#include <unordered_map>

#include "qv/json/codec.hpp"

namespace qv::api {
namespace {

json::Json to_json(const json::Value& value) {
  using Kind = json::Value::Kind;
  switch (value.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return value.as_bool();
    case Kind::Number:
      // Unsigned is tried before signed, so integers above the signed 64-bit maximum stay exact; a
      // double is the last resort.
      if (auto u = value.as_u64()) return *u;
      if (auto i = value.as_i64()) return *i;
      return json::Codec<double>::write(value.as_double());
    case Kind::String:
      return value.as_string();
    case Kind::Array: {
      json::Json out = json::Json::array();
      for (const auto& item : value.as_array()) out.push_back(to_json(item));
      return out;
    }
    case Kind::Object: {
      json::Json out = json::Json::object();
      // ordered_json keeps the first place of a key; assignment replaces its value.
      for (const auto& [key, member] : value.as_object()) out[key] = to_json(member);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

json::Value last_key_wins(const json::Value& value) {
  using Kind = json::Value::Kind;
  if (value.kind() == Kind::Array) {
    json::Array items;
    items.reserve(value.as_array().size());
    for (const auto& item : value.as_array()) items.push_back(last_key_wins(item));
    return json::Value::array(std::move(items), value.position());
  }
  if (value.kind() != Kind::Object) return value;
  json::Object members;
  // Maps a key to its index in members, which stays valid when the vector grows. For
  // {"a":1,"b":2,"a":3} the second "a" finds index 0, giving {"a":3,"b":2}.
  std::unordered_map<std::string, std::size_t> place;
  for (const auto& [key, member] : value.as_object()) {
    auto [it, fresh] = place.try_emplace(key, members.size());
    if (fresh) {
      members.emplace_back(key, last_key_wins(member));
    } else {
      members[it->second].second = last_key_wins(member);
    }
  }
  return json::Value::object(std::move(members), value.position());
}

std::string compact_text(const json::Value& value) {
  return json::compact(to_json(value));
}

}  // namespace qv::api
