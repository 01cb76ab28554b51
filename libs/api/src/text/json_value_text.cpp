/*
 * Rebuilds a JSON tree without repeated keys and writes values as compact text. last_key_wins
 * recurses through arrays and objects and returns other kinds as they are.
 */
#include "text/json_value_text.hpp"

#include <cstddef>
#include <unordered_map>

#include "qv/json/codec.hpp"

namespace qv::api {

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
  std::unordered_map<std::string, std::size_t> place;
  for (const auto& [key, member] : value.as_object()) {
    // The index is where a new key is about to be appended. It stays right while members grows,
    // which a reference into it might not.
    auto [it, fresh] = place.try_emplace(key, members.size());
    if (fresh) {
      members.emplace_back(key, last_key_wins(member));
    } else {
      // Overwrites in place: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      members[it->second].second = last_key_wins(member);
    }
  }
  return json::Value::object(std::move(members), value.position());
}

std::string compact_text(const json::Value& value) {
  return json::compact(json::to_document(value));
}

}  // namespace qv::api
