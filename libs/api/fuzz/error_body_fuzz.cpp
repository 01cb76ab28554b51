// Turns arbitrary bytes into an error answer's message: always UTF-8; a short "detail" text
// is the message itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv/api/error_body.hpp"
#include "qv/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string message = qv::api::error_message(body);
  if (!qv::base::is_utf8(message)) std::abort();

  if (!qv::base::is_utf8(body)) return 0;
  auto record = qv::json::from_text<qv::api::ErrorBody>(body);
  if (!record || !record->detail) return 0;
  if (record->detail->kind() != qv::json::Value::Kind::String) return 0;
  const std::string& detail = record->detail->as_string();
  if (detail.size() <= 64 && message != detail) std::abort();
  return 0;
}
