#pragma once

#include <string>

#include "qv/json/value.hpp"

namespace qv::api {

// `value` with every object, at any depth, holding each key once: a repeated key keeps
// its last value, at the place where the key first stood. Positions are kept.
json::Value last_key_wins(const json::Value& value);

// `value` as compact JSON text (repeated keys as in last_key_wins).
std::string compact_text(const json::Value& value);

}  // namespace qv::api
