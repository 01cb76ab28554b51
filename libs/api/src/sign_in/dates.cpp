#include "qv/api/dates.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "qv/api/sign_in_values.hpp"
#include "qv/base/text.hpp"
#include "sign_in/text.hpp"

namespace qv::api::access {
namespace {

// Numbers from here on are milliseconds: as seconds they would lie in the year 5138.
constexpr double kMillisecondsFrom = 100000000000.0;

std::optional<std::int64_t> seconds_of_number(double x) {
  if (!(x > 0) || !std::isfinite(x)) return std::nullopt;
  if (x >= kMillisecondsFrom) x /= 1000;
  // 2^63 is exact as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(x);
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Completes a date without a time, a blank for the "T", a missing offset, and an offset
// written +hh or +hhmm. Positions count bytes.
std::optional<std::string> repaired(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  std::string out(text);
  if (out.size() == 10) out += "T00:00:00";
  if (out[10] == ' ') out[10] = 'T';

  const std::size_t sign = out.find_last_of("+-");
  if (sign == std::string::npos || sign < 11) {
    if (!out.ends_with('Z') && !out.ends_with('z')) out += 'Z';
    return out;
  }
  const std::size_t offset_length = out.size() - sign - 1;
  if (offset_length == 2) {
    out += ":00";
  } else if (offset_length == 4 && out.find(':', sign + 1) == std::string::npos) {
    // Built anew rather than with insert(), which g++ 12 wrongly warns about (-Wrestrict).
    std::string with_colon = out.substr(0, sign + 3);
    with_colon += ':';
    with_colon.append(out, sign + 3);
    out = std::move(with_colon);
  }
  return out;
}

std::optional<std::int64_t> seconds_of_text(std::string_view raw) {
  const std::string_view text = base::trim_white_space(raw);
  if (text.empty()) return std::nullopt;
  if (all_digits(text)) return seconds_of_number(std::strtod(std::string(text).c_str(), nullptr));
  if (auto seconds = unix_seconds(text)) return seconds;
  auto completed = repaired(text);
  if (!completed) return std::nullopt;
  return unix_seconds(*completed);
}

}  // namespace

std::optional<std::int64_t> date_seconds(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Number:
      return seconds_of_number(value.as_double());
    case json::Value::Kind::String:
      return seconds_of_text(value.as_string());
    default:
      return std::nullopt;
  }
}

std::optional<std::string> iso_date(const json::Value& object,
                                    std::span<const std::string_view> keys) {
  for (const auto key : keys) {
    const json::Value* value = ios_auth::member(object, key);
    if (value == nullptr) continue;
    if (auto seconds = date_seconds(*value)) return rfc3339(*seconds);
  }
  return std::nullopt;
}

}  // namespace qv::api::access
