#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qv::local_service {

// The string under `key` of a JSON object; null when `object` is no object or the member is
// missing or not a string.
inline const std::string* string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace qv::local_service
