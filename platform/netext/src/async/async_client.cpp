/*
 * Speaks to the VPN service over a local stream socket, one JSON request line at a time, as asio
 * coroutines. The one-shot methods build a request and hand it to `call`, which opens a connection
 * for that request alone, reads one answer and lets the connection go. The status follower instead
 * keeps its connection, reads report after report and connects again once the stream ends.
 * Failures of the transport, of the service's answer and of a field in it come back as
 * ServiceFailure values; the follower turns them into a report that the service is gone.
 */
#include "qv/netext/async_client.hpp"

#include <asio/this_coro.hpp>

#include "line_stream.hpp"
#include "qv/base/encoding.hpp"
#include "qv/base/timer.hpp"

namespace qv::netext {
namespace {

using nlohmann::json;

ServiceFailure malformed(std::string text) {
  return ServiceFailure{.text = std::move(text)};
}

}  // namespace

AsyncVpnServiceClient::AsyncVpnServiceClient(std::filesystem::path socket_path,
                                             ConfigurationKind kind)
    : socket_path_(std::move(socket_path)), kind_(kind) {}

// Only the split proxy's requests name a target; those for another kind go out without the field.
json AsyncVpnServiceClient::addressed(json request) const {
  if (kind_ == ConfigurationKind::SplitProxy) request["target"] = "split_proxy";
  return request;
}

asio::awaitable<Result<json, ServiceFailure>> AsyncVpnServiceClient::call(json request) {
  // By default a cancelled coroutine throws at its next co_await. With that off, cancellation
  // surfaces as an error of the socket operation and returns as a ServiceFailure.
  co_await asio::this_coro::throw_if_cancelled(false);
  async_wire::LineStream stream(co_await asio::this_coro::executor);
  auto opened = co_await stream.open(socket_path_);
  if (!opened) co_return unexpected(std::move(opened.error()));
  auto sent = co_await stream.send(addressed(std::move(request)));
  if (!sent) co_return unexpected(std::move(sent.error()));
  co_return co_await stream.answer();
}

asio::awaitable<Result<void, ServiceFailure>> AsyncVpnServiceClient::save_configuration(
    TunnelConfiguration configuration) {
  json request = {{"request", "save_configuration"},
                  {"configuration", configuration_to_json(configuration)}};
  auto answer = co_await call(std::move(request));
  if (!answer) co_return unexpected(std::move(answer.error()));
  co_return Result<void, ServiceFailure>{};
}

asio::awaitable<Result<std::optional<TunnelConfiguration>, ServiceFailure>>
AsyncVpnServiceClient::load_configuration() {
  json request = {{"request", "load_configuration"}};
  auto answer = co_await call(std::move(request));
  if (!answer) co_return unexpected(std::move(answer.error()));
  auto it = answer->find("configuration");
  // A missing field and a null both mean that no configuration is stored, which is a success with
  // an empty optional.
  if (it == answer->end() || it->is_null()) co_return std::optional<TunnelConfiguration>();
  auto configuration = configuration_from_json(*it);
  if (!configuration) co_return unexpected(malformed(std::move(configuration.error())));
  co_return std::optional<TunnelConfiguration>(std::move(*configuration));
}

asio::awaitable<Result<void, ServiceFailure>> AsyncVpnServiceClient::start(
    std::optional<json> options) {
  json request = {{"request", "start"}};
  if (options) request["options"] = std::move(*options);
  auto answer = co_await call(std::move(request));
  if (!answer) co_return unexpected(std::move(answer.error()));
  co_return Result<void, ServiceFailure>{};
}

asio::awaitable<Result<void, ServiceFailure>> AsyncVpnServiceClient::stop() {
  json request = {{"request", "stop"}};
  auto answer = co_await call(std::move(request));
  if (!answer) co_return unexpected(std::move(answer.error()));
  co_return Result<void, ServiceFailure>{};
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ServiceFailure>>
AsyncVpnServiceClient::send_message(std::vector<std::uint8_t> data) {
  using Reply = std::optional<std::vector<std::uint8_t>>;
  // JSON strings must be valid UTF-8, which arbitrary bytes need not be, hence the Base64.
  json request = {{"request", "send_message"}, {"data", base::base64_encode(data)}};
  auto answer = co_await call(std::move(request));
  if (!answer) co_return unexpected(std::move(answer.error()));
  auto reply = answer->find("reply");
  // No reply is a valid outcome and differs from a reply that is no string or does not decode,
  // which fails below.
  if (reply == answer->end() || reply->is_null()) co_return Reply();
  if (!reply->is_string()) co_return unexpected(malformed("the VPN service's reply is malformed"));
  auto bytes = base::base64_decode(reply->get_ref<const std::string&>());
  if (!bytes) co_return unexpected(malformed("the VPN service's reply is malformed"));
  co_return Reply(std::move(*bytes));
}

asio::awaitable<Result<StatusReport, ServiceFailure>> AsyncVpnServiceClient::status() {
  json request = {{"request", "status"}};
  auto answer = co_await call(std::move(request));
  if (!answer) co_return unexpected(std::move(answer.error()));
  auto report = status_from_json(*answer);
  if (!report) co_return unexpected(malformed(std::move(report.error())));
  co_return std::move(*report);
}

asio::awaitable<void> AsyncVpnServiceClient::follow_status(
    base::Clock& clock, std::function<void(const StatusReport&)> on_report,
    base::Clock::Duration retry) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  // Holds from the report of a lost service until the next good one. Three failed connections in a
  // row give one Invalid report; a good report followed by a drop gives a second.
  bool gone_reported = false;
  for (;;) {
    {
      // The inner block ends the stream's life before the sleep, so no connection stays open
      // during the retry wait.
      async_wire::LineStream stream(executor);
      json request = addressed(json{{"request", "follow_status"}});
      auto opened = co_await stream.open(socket_path_);
      // Sharing one result lets a failed open or a failed send skip the read loop alike.
      if (opened) opened = co_await stream.send(std::move(request));
      while (opened) {
        auto answer = co_await stream.answer();
        if (!answer) break;
        auto report = status_from_json(*answer);
        if (!report) break;
        gone_reported = false;
        on_report(*report);
      }
    }
    // To the read loop a cancelled operation looks like a lost service. Asking here, before the
    // report below, keeps a cancelled follower from announcing Invalid.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (!gone_reported) {
      gone_reported = true;
      on_report(StatusReport{.status = VpnStatus::Invalid, .last_error = std::nullopt});
    }
    auto slept = co_await base::sleep_for(clock, retry);
    if (!slept) co_return;
  }
}

}  // namespace qv::netext
