#include "qv/account/loopback_listener.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "qv/api/link.hpp"
#include "qv/api/request_target.hpp"
#include "qv/api/utf8_lossy.hpp"
#include "qv/base/log.hpp"
#include "qv/base/select.hpp"
#include "qv/base/timer.hpp"

namespace qv::account::in_app {
namespace {

constexpr std::string_view kListenerLog = "account::in_app";

using Accepted = Result<asio::ip::tcp::socket, std::error_code>;

// The target of a "GET " request line; empty for anything else.
std::string_view get_target(std::string_view request) {
  const std::string_view line = request.substr(0, request.find('\n'));
  if (!line.starts_with("GET ")) return {};
  const std::string_view rest = line.substr(4);
  return rest.substr(0, rest.find(' '));
}

struct PageAnswer {
  std::string_view status;
  std::string body;
};

struct Served {
  PageAnswer answer;
  std::optional<RedirectOutcome> outcome;
};

Served serve_request(std::string_view request, const RedirectExpectation& expectation) {
  const PageAnswer not_found{"404 Not Found", {}};
  const auto target = api::read_request_target(get_target(request));
  if (!target) return {not_found, std::nullopt};
  const auto state = api::query_value(target->query, "state");
  if (target->path != expectation.expected_path || state != expectation.expected_state) {
    if (state) {
      base::log::warn(kListenerLog, "{} sign-in: a redirect with another state was ignored",
                      expectation.label);
    }
    return {not_found, std::nullopt};
  }
  if (auto code = api::query_value(target->query, "code")) {
    return {{"200 OK", redirect_page(PageKind::Success)},
            RedirectOutcome{RedirectOutcome::Kind::Code, std::move(*code)}};
  }
  std::string error = api::query_value(target->query, "error").value_or("");
  base::log::info(kListenerLog, "{} sign-in: the browser came back without a code ({})",
                  expectation.label, error);
  if (expectation.is_cancel(error)) {
    return {{"200 OK", redirect_page(PageKind::Cancelled)},
            RedirectOutcome{RedirectOutcome::Kind::Cancelled, {}}};
  }
  return {{"200 OK", redirect_page(PageKind::Failed)},
          RedirectOutcome{RedirectOutcome::Kind::Failed, std::move(error)}};
}

std::string answer_bytes(const PageAnswer& answer) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
      answer.status, answer.body.size(), answer.body);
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
  co_return api::utf8_lossy(std::string_view(buffer.data(), read));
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
  Served served = serve_request(**request, expectation);
  std::error_code error;
  co_await asio::async_write(socket, asio::buffer(answer_bytes(served.answer)),
                             asio::redirect_error(asio::use_awaitable, error));
  socket.shutdown(asio::socket_base::shutdown_send, error);
  socket.close(error);
  if (served.outcome) co_await outcomes.send(std::move(*served.outcome));
}

std::string redirect_page(PageKind kind) {
  struct Texts {
    std::string_view heading, paragraph;
  };
  const Texts texts = [&]() -> Texts {
    switch (kind) {
      case PageKind::Success:
        return {"Return to Quorvel",
                "Go back to the Quorvel app to finish signing in. You can close this tab."};
      case PageKind::Cancelled:
        return {"Sign-in cancelled", "Nothing was changed. Return to Quorvel to try again."};
      case PageKind::Failed:
        break;
    }
    return {"Sign-in didn't finish", "Return to Quorvel to see what happened and try again."};
  }();
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Quorvel</title><style>"
      "html,body{{height:100%;margin:0}}"
      "body{{background:#0b0b0f;color:#fafafa;font:16px/1.5 system-ui,-apple-system,sans-serif;"
      "display:flex;align-items:center;justify-content:center}}"
      "main{{max-width:28rem;padding:2rem;text-align:center}}"
      "h1{{font-size:1.75rem;background:linear-gradient(135deg,#fa7d29,#ff5722);"
      "-webkit-background-clip:text;background-clip:text;color:transparent}}"
      "p{{color:#d4d4d8}}</style></head>"
      "<body><main><h1>{}</h1><p>{}</p></main></body></html>\n",
      texts.heading, texts.paragraph);
}

bool is_apple_cancel(std::string_view error) {
  if (error.size() >= 6 && error.starts_with("apple_")) error.remove_prefix(6);
  return error.empty() || error == "user_cancelled_authorize" ||
         error == "user_trigger_new_signin_flow";
}

}  // namespace qv::account::in_app
