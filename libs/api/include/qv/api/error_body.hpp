#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv/json/codec.hpp"

namespace qv::api {

// The JSON body of an error answer. Each key may hold any JSON value; null counts as
// absent; other keys are ignored; "detail" or "error" given twice fails the record.
struct ErrorBody {
  std::optional<json::Value> detail;
  std::optional<json::Value> error;
};

// The message of an error answer whose body is `body` (raw bytes): the body as text
// (invalid UTF-8 replaced by U+FFFD), parsed as ErrorBody; "detail" when present, else
// "error", a string as its text and any other value as compact JSON; the whole text when
// it does not parse or has neither key. A message longer than kMaxErrorMessageBytes is cut
// to that with a mark (base::cut_text).
inline constexpr std::size_t kMaxErrorMessageBytes = 512;
std::string error_message(std::string_view body);

}  // namespace qv::api

template <>
struct qv::json::Codec<qv::api::ErrorBody> {
  static Result<qv::api::ErrorBody> read(const Value& v);
};
