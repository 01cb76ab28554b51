#include "qv/api/error_body.hpp"

#include "qv/api/utf8_lossy.hpp"
#include "qv/base/text.hpp"
#include "text/json_value_text.hpp"

namespace qv::api {
namespace {

// Null reads as absent; any other value is kept as it is.
std::function<std::optional<json::Error>(const json::Value&)> keep_into(
    std::optional<json::Value>& out) {
  return [&out](const json::Value& v) -> std::optional<json::Error> {
    if (v.is_null()) {
      out.reset();
    } else {
      out = v;
    }
    return std::nullopt;
  };
}

std::string message_of(const json::Value& v) {
  if (v.kind() == json::Value::Kind::String) return v.as_string();
  return compact_text(v);
}

std::string whole_message(std::string_view body) {
  std::string text = utf8_lossy(body);
  auto parsed = json::from_text<ErrorBody>(text);
  if (!parsed) return text;
  if (parsed->detail) return message_of(*parsed->detail);
  if (parsed->error) return message_of(*parsed->error);
  return text;
}

}  // namespace

std::string error_message(std::string_view body) {
  // The message travels on into logs and the core's state; a hostile body must not.
  return base::cut_text(whole_message(body), kMaxErrorMessageBytes);
}

}  // namespace qv::api

qv::json::Result<qv::api::ErrorBody> qv::json::Codec<qv::api::ErrorBody>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct ErrorBody");
  if (!reader) return unexpected(std::move(reader.error()));
  qv::api::ErrorBody body;
  reader->custom("detail", false, qv::api::keep_into(body.detail))
      .custom("error", false, qv::api::keep_into(body.error));
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return body;
}
