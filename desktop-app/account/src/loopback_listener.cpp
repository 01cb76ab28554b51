#include "qv/account/loopback_listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "qv/base/log.hpp"
#include "qv/base/select.hpp"
#include "qv/base/timer.hpp"

namespace qv::account::in_app {
namespace {

constexpr std::string_view kListenerLog = "account::in_app";

using Accepted = Result<asio::ip::tcp::socket, std::error_code>;

void log_answer(const RedirectAnswer& answer, const RedirectExpectation& expectation) {
  if (answer.other_state) {
    base::log::warn(kListenerLog, "{} sign-in: a redirect with another state was ignored",
                    expectation.label);
  }
  if (answer.error_without_code) {
    base::log::info(kListenerLog, "{} sign-in: the browser came back without a code ({})",
                    expectation.label, *answer.error_without_code);
  }
}

asio::awaitable<Result<std::string, std::error_code>> read_request(asio::ip::tcp::socket& socket) {
  // Waiting for the first bytes before taking the buffer keeps a silent connection small.
  std::error_code error;
  co_await socket.async_wait(asio::socket_base::wait_read,
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(error);
  std::vector<char> buffer(ListenerLimits::kRequestBufferSize);
  const std::size_t read = co_await socket.async_read_some(
      asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
  if (error && error != asio::error::eof) co_return unexpected(error);
  co_return std::string(buffer.data(), read);
}

asio::awaitable<void> accept_connections(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                         base::QueueSender<RedirectOutcome> outcomes,
                                         base::QueueSender<std::error_code> failures,
                                         RedirectExpectation expectation, base::Clock& clock,
                                         ListenerLimits limits) {
  while (acceptor->is_open()) {
    std::error_code error;
    asio::ip::tcp::socket socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::would_block || error == asio::error::try_again ||
        error == asio::error::connection_aborted) {
      continue;
    }
    if (error) {
      if (acceptor->is_open()) (void)failures.try_send(error);
      co_return;
    }
    asio::co_spawn(
        acceptor->get_executor(),
        handle_redirect_connection(std::move(socket), outcomes, expectation, clock, limits),
        asio::detached);
  }
}

// Closes the port when the wait ends or is dropped.
struct CloseOnExit {
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  ~CloseOnExit() {
    const auto executor = acceptor->get_executor();
    asio::post(executor, [acceptor = std::move(acceptor)] {
      std::error_code ignored;
      acceptor->close(ignored);
    });
  }
};

}  // namespace

Result<LoopbackListener, AppError> bind_loopback_listener(const asio::any_io_executor& executor) {
  // One strand for the acceptor and its connections: the wait closes the acceptor from its own
  // task, which may run on another thread of the run time.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(executor));
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  std::error_code error;
  if (acceptor->open(endpoint.protocol(), error); error) return unexpected(AppError::Io{error});
  if (acceptor->bind(endpoint, error); error) return unexpected(AppError::Io{error});
  if (acceptor->listen(asio::socket_base::max_listen_connections, error); error) {
    return unexpected(AppError::Io{error});
  }
  const auto local = acceptor->local_endpoint(error);
  if (error) return unexpected(AppError::Io{error});
  return LoopbackListener{std::move(acceptor), local.port()};
}

asio::awaitable<Result<RedirectWait, AppError>> wait_for_redirect(LoopbackListener listener,
                                                                  RedirectExpectation expectation,
                                                                  base::Clock& clock,
                                                                  ListenerLimits limits) {
  const auto deadline = clock.now() + limits.redirect_wait;
  CloseOnExit closing{listener.acceptor};
  auto [outcome_sender, outcomes] = base::make_queue<RedirectOutcome>(1);
  auto [failure_sender, failures] = base::make_queue<std::error_code>(1);
  asio::co_spawn(listener.acceptor->get_executor(),
                 accept_connections(listener.acceptor, outcome_sender, std::move(failure_sender),
                                    std::move(expectation), clock, limits),
                 asio::detached);
  base::QueueReceiver<std::error_code>* failure = &failures;
  while (true) {
    auto picked =
        co_await base::select(base::when::received(outcomes), base::when::received(failure),
                              base::when::reached(clock, deadline));
    if (!picked) co_return unexpected(AppError::Io{asio::error::operation_aborted});
    switch (picked->index()) {
      case 0:
        if (auto& got = std::get<0>(*picked)) co_return RedirectWait(std::move(*got));
        break;
      case 1:
        if (auto& got = std::get<1>(*picked)) co_return unexpected(AppError::Io{*got});
        failure = nullptr;
        break;
      default:
        // An outcome that is ready when the deadline passes still counts.
        if (auto got = outcomes.try_receive()) co_return RedirectWait(std::move(*got));
        co_return RedirectWait(RedirectExpired{});
    }
  }
}

asio::awaitable<void> handle_redirect_connection(asio::ip::tcp::socket socket,
                                                 base::QueueSender<RedirectOutcome> outcomes,
                                                 RedirectExpectation expectation,
                                                 base::Clock& clock, ListenerLimits limits) {
  auto request = co_await base::within(clock, limits.request_read, read_request(socket));
  if (!request || !*request) {
    std::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  RedirectAnswer answer = answer_redirect_request(**request, expectation);
  log_answer(answer, expectation);
  const std::string bytes = answer_bytes(answer);
  std::error_code error;
  co_await asio::async_write(socket, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, error));
  socket.shutdown(asio::socket_base::shutdown_send, error);
  socket.close(error);
  if (answer.outcome) co_await outcomes.send(std::move(*answer.outcome));
}

bool is_apple_cancel(std::string_view error) {
  if (error.size() >= 6 && error.starts_with("apple_")) error.remove_prefix(6);
  return error.empty() || error == "user_cancelled_authorize" ||
         error == "user_trigger_new_signin_flow";
}

}  // namespace qv::account::in_app
