#pragma once

// Readers of single 1.x values. A missing key gives the default without a note; a present
// but unusable value gives the default and one note naming the key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/from_1x/property_list.hpp"
#include "qv/json/value.hpp"

namespace qv::from_1x {

using Notes = std::vector<std::string>;

std::optional<bool> read_bool(const PlistDictionary& defaults, Notes& notes, std::string_view key);
// Trimmed of white space; none (without a note) when nothing is left.
std::optional<std::string> read_string(const PlistDictionary& defaults, Notes& notes,
                                       std::string_view key);
// Never negative; 0 when missing or unusable.
std::int64_t read_number(const PlistDictionary& defaults, Notes& notes, std::string_view key);
// JSON text held as data or as a string.
std::optional<json::Value> read_json(const PlistDictionary& defaults, Notes& notes,
                                     std::string_view key);
std::optional<json::Array> read_json_list(const PlistDictionary& defaults, Notes& notes,
                                          std::string_view key);

// The 2.0 location id of a 1.x server or location text; none when it has none.
std::optional<std::string> location_id(std::string_view server);
// As location_id, with the note "server ... has no 2.0 location" for `key`.
std::optional<std::string> location_for_server(Notes& notes, std::string_view key,
                                               std::string_view server);

// A 1.x time (seconds since 2001 as a JSON number) in milliseconds since 1970; none when it
// is no number or out of range.
std::optional<std::int64_t> time_millis(const json::Value& time);

}  // namespace qv::from_1x
