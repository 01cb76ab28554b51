/*
 * Typed lookups in JSON objects. text and flag both go through member and give nothing for a
 * missing key, a null or another kind, so their callers need no checks of their own.
 */
#include "qv/api/sign_in_values.hpp"

namespace qv::api::ios_auth {

const json::Value* member(const json::Value& value, std::string_view key) {
  if (value.kind() != json::Value::Kind::Object) return nullptr;
  const auto& members = value.as_object();
  // Backwards, so that a repeated key yields its last value: {"a":1,"a":2} gives 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::optional<std::string> text(const json::Value& value, std::string_view key) {
  const json::Value* v = member(value, key);
  if (v == nullptr || v->kind() != json::Value::Kind::String) return std::nullopt;
  return v->as_string();
}

std::optional<bool> flag(const json::Value& value, std::string_view key) {
  const json::Value* v = member(value, key);
  if (v == nullptr || v->kind() != json::Value::Kind::Bool) return std::nullopt;
  return v->as_bool();
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  // Lets a caller treat "" like a missing member.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace qv::api::ios_auth
