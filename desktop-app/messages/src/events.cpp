/*
 * Tells the website what became of a message: notified, shown, clicked or dismissed. report()
 * first records the event in the saved state, so the same event of the same message goes out at
 * most once while it is remembered, and then spawns send_event() without waiting for it. A failed
 * send is only logged.
 */
#include "qv/messages/events.hpp"

#include <algorithm>

#include "qv/api/http.hpp"
#include "qv/base/blocking.hpp"
#include "qv/base/log.hpp"
#include "qv/base/stop_on_exit.hpp"

namespace qv::messages {
namespace {

constexpr std::string_view kLog = "qv_app_lib::messages";

}  // namespace

std::string_view event_text(MessageEvent event) {
  switch (event) {
    case MessageEvent::notified:
      return "notified";
    case MessageEvent::shown:
      return "shown";
    case MessageEvent::clicked:
      return "clicked";
    case MessageEvent::dismissed:
      return "dismissed";
  }
  return "?";
}

// True only when the text is new, which callers use to decide whether to save. Past the cap the
// oldest entries go: with a cap of 3, adding "d" to a, b, c leaves b, c, d. A forgotten text
// counts as new again.
bool remember_id(std::vector<std::string>& list, const std::string& text, std::size_t cap) {
  if (std::ranges::find(list, text) != list.end()) return false;
  list.push_back(text);
  if (list.size() > cap) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(cap));
  return true;
}

void report(Messages& messages, const std::string& id, MessageEvent event) {
  // The event is part of the key, as in "shown:m1" and "clicked:m1", so each kind is reported
  // separately for one message.
  const std::string key = std::string(event_text(event)) + ":" + id;
  auto install_id = messages.with_state([&](State& state) -> std::optional<std::string> {
    if (!remember_id(state.reported, key, kReportedCap)) return std::nullopt;
    messages.save(state);
    return state.install_id;
  });
  if (!install_id) return;
  messages.services().spawn(
      send_event(messages.api(), messages.services().blocking, std::move(*install_id), id, event));
}

// The client and the texts are taken by value and live in the coroutine, which may outlast the
// caller. The pool is a reference and must outlive the send.
asio::awaitable<void> send_event(api::WebsiteClient api, asio::thread_pool& blocking,
                                 std::string install_id, std::string message_id,
                                 MessageEvent event) {
  std::string body = "{\"installId\":" + json_text(install_id) +
                     ",\"events\":[{\"messageId\":" + json_text(message_id) +
                     ",\"event\":" + json_text(event_text(event)) + "}]}";
  api::http::Request request;
  request.method = api::http::Method::Post;
  request.url = api.base_url() + "/api/mobile/messages/events";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  std::stop_source stop;
  const base::StopOnExit stop_on_exit(stop);
  auto work = [client = api.http(), request = std::move(request), token = stop.get_token()] {
    auto sent = client.send(request, token);
    if (!sent) return Result<void, api::ApiError>(unexpected(std::move(sent.error())));
    auto checked = api::http::success(std::move(*sent));
    if (!checked) return Result<void, api::ApiError>(unexpected(std::move(checked.error())));
    return Result<void, api::ApiError>{};
  };
  auto op = base::run_blocking(blocking, std::move(work));
  auto sent = co_await std::move(op);
  // As in post_check_in(), the outer result tells whether the work ran, the inner one how the
  // request went.
  if (!sent) {
    base::log::info(kLog, "message event {} not sent: the request did not run", event_text(event));
  } else if (!*sent) {
    base::log::info(kLog, "message event {} not sent: {}", event_text(event), sent->error().text());
  }
}

}  // namespace qv::messages
