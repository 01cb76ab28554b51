/*
 * Sends one request to the VPN core and reads what comes back. The answer is a text of lines in
 * which events may stand before and after the response. Link::request waits for that text or the
 * deadline, read_answer picks out the response with the request's id, and apply_event stores each
 * event before the window hears of it.
 */
#include <variant>

#include "qv/base/log.hpp"
#include "qv/base/select.hpp"
#include "qv/base/text.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/ipc/messages.hpp"

namespace qv::desktop_link {
namespace {

LinkError failed(std::string text) {
  return LinkError(LinkError::Failed{std::move(text)});
}

}  // namespace

asio::awaitable<Result<ipc::Response, LinkError>> Link::request(ipc::Request request) {
  if (!is_active(lock_state()->tunnel_status)) co_return unexpected(LinkError::NotConnected{});
  const auto timeout =
      std::holds_alternative<ipc::request::Connect>(request) ? kConnectTimeout : kRequestTimeout;
  // Taken after the status check, so a request refused there uses up no id.
  const std::uint64_t id = next_id_.fetch_add(1);
  std::string text = json::to_compact(ipc::ClientMessage{id, std::move(request)});
  // Set before the send, so time spent in begin_send counts towards the limit.
  const auto deadline = clock_.now() + timeout;

  auto waiter = bridge_->begin_send(std::move(text));
  auto picked = co_await base::select(base::when::settled(waiter.receiver()),
                                      base::when::reached(clock_, deadline));
  // An answer that is there when time runs out still counts.
  std::optional<native_vpn::NativeAnswer> answer = waiter.poll();
  // Index 0 means the receiver settled, but it may have settled without a value when the native
  // side dropped its completion.
  if (!answer && picked && picked->index() == 0) {
    auto& received = std::get<0>(*picked);
    if (received) answer = std::move(*received);
  }
  if (!answer && (!picked || picked->index() == 1)) {
    co_return unexpected(failed("the VPN core did not answer"));
  }
  // A dropped completion is treated as failure code 1 without a message, and so ends as
  // NotConnected below.
  auto reply = answer ? native_vpn::completion_result(answer->code, std::move(answer->message))
                      : native_vpn::completion_result(1, std::nullopt);
  if (!reply) {
    // The caller learns just NotConnected; the bridge's own reason is found in the debug log.
    base::log::debug(kLinkLog, "the VPN core did not answer: {}", reply.error().text());
    co_return unexpected(LinkError::NotConnected{});
  }
  co_return read_answer(id, *reply);
}

Result<ipc::Response, LinkError> Link::read_answer(std::uint64_t id, std::string_view answer) {
  std::optional<ipc::Response> kept;
  base::for_each_piece(answer, '\n', [&](std::string_view piece) {
    const std::string_view line = base::trim_white_space(piece);
    if (line.empty()) return true;
    auto message = json::from_text<ipc::ServerMessage>(line);
    if (!message) {
      base::log::warn(kLinkLog, "a bad frame from the VPN core: {}", message.error().text());
      // Returning true goes on to the next line, so one bad frame does not cost the response.
      return true;
    }
    if (auto* event = std::get_if<ipc::server_message::Event>(&*message)) {
      apply_event(event->event);
    } else {
      auto& response = std::get<ipc::server_message::Response>(*message);
      // A later response with the same id replaces an earlier one; other ids are dropped.
      if (response.id == id) kept = std::move(response.response);
    }
    return true;
  });
  if (!kept) return unexpected(failed("the VPN core's answer is missing"));
  if (auto* error = std::get_if<ipc::response::Error>(&*kept)) {
    return unexpected(LinkError::Core{error->message, error->problem});
  }
  return std::move(*kept);
}

void Link::apply_event(const ipc::Event& event) {
  // Held through the emit, so events reach the window in the order they were stored.
  auto order = hold_emit_order();
  bool save = false;
  {
    auto state = lock_state();
    if (const auto* changed = std::get_if<ipc::event::StateChanged>(&event)) {
      state->tunnel_state = changed->state;
    } else if (const auto* settings = std::get_if<ipc::event::SettingsChanged>(&event)) {
      // Equal settings neither mark the profile stale nor cause a write, but the event is still
      // emitted.
      if (state->file.settings != settings->settings) {
        state->profile_stale = true;
        state->file.settings = settings->settings;
        save = true;
      }
    } else if (const auto* notice = std::get_if<ipc::event::Notice>(&event)) {
      if (const auto* gave_up = std::get_if<ipc::notice::GaveUp>(&notice->notice)) {
        state->last_gave_up = GaveUp{gave_up->problem, gave_up->detail};
      }
    }
  }
  // Runs after the block above has released the state lock, because save_link_file takes it again.
  if (save) save_link_file();
  window_->emit(kServiceEvent, json::write(event));
}

}  // namespace qv::desktop_link
