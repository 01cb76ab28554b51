#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv/json/value.hpp"

// Lookups in a parsed answer. A missing key, a value of another kind and a `value` that is
// not an object all count as absent. A key given twice counts with its last value.
namespace qv::api::ios_auth {

// The value of `key`, or null when `value` is not an object or lacks the key.
const json::Value* member(const json::Value& value, std::string_view key);

// The key's value when it is a JSON string, the empty string included.
std::optional<std::string> text(const json::Value& value, std::string_view key);

// The key's value when it is a JSON boolean.
std::optional<bool> flag(const json::Value& value, std::string_view key);

// The text when it is present and not empty.
std::optional<std::string> non_empty(std::optional<std::string> text);

}  // namespace qv::api::ios_auth
