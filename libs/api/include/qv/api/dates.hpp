#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv/json/value.hpp"

// Times found in service answers, as whole seconds since 1970-01-01T00:00:00Z, and their
// one text form.
namespace qv::api::access {

// Positive numbers below 100000000000 are seconds, larger ones milliseconds (the fraction
// dropped; a value beyond the range of the result saturates). A string of digits reads as
// that number; another string as an RFC 3339 instant, repaired when it lacks the time, the
// "T", the offset or the offset's colon. Anything else, zero, negative numbers and
// instants before 1970 give nothing.
std::optional<std::int64_t> date_seconds(const json::Value& value);

// An RFC 3339 date and time with an offset ("Z", "z" or +hh:mm / -hh:mm; a fraction of
// the second is dropped). Nothing for text that does not parse or an instant before 1970.
std::optional<std::int64_t> unix_seconds(std::string_view text);

// The same instant in whole milliseconds since 1970 (finer digits of the fraction dropped),
// negative before 1970.
std::optional<std::int64_t> unix_millis(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC for 0 to 253402300799 (the last second of 9999), else
// nothing.
std::optional<std::string> rfc3339(std::int64_t seconds);

// The first of `keys` that `object` holds with a readable date decides; its rfc3339 form
// (nothing when out of range). Nothing when no key holds a date.
std::optional<std::string> iso_date(const json::Value& object,
                                    std::span<const std::string_view> keys);

}  // namespace qv::api::access
