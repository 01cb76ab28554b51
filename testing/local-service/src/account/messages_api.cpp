/*
 * Answers the in-app message calls from one published set, which publish replaces whole under the
 * same lock, so an answer never mixes two sets.
 */
#include "messages_api.hpp"

namespace qv::local_service {

std::optional<ApiAnswer> MessagesApi::answer(const ApiCall& call) const {
  if (call.path == "/api/mobile/messages/events") {
    if (call.method != "POST") return detail_answer(405, "Method Not Allowed");
    return ApiAnswer{200, R"({"ok":true})"};
  }
  if (call.path != "/api/mobile/messages") return std::nullopt;
  if (call.method != "POST") return detail_answer(405, "Method Not Allowed");
  std::lock_guard lock(mutex_);
  std::string body = "{\"messages\":[";
  for (std::size_t i = 0; i < published_.messages.size(); ++i) {
    if (i > 0) body += ',';
    // Messages go in as ready JSON text without escaping, so each must already be valid JSON. The
    // audience below is dumped through the JSON library instead.
    body += published_.messages[i];
  }
  body += "]";
  if (published_.audience) body += ",\"audience\":" + nlohmann::json(*published_.audience).dump();
  if (published_.latest_release) body += ",\"latestRelease\":" + *published_.latest_release;
  body += "}";
  return ApiAnswer{200, std::move(body)};
}

void MessagesApi::publish(PublishedMessages published) {
  std::lock_guard lock(mutex_);
  published_ = std::move(published);
}

}  // namespace qv::local_service
