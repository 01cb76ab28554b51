#include "qv/account/loopback_listener.hpp"

#include <errno.h>
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <map>
#include <system_error>
#include <vector>

#include "qv/base/log.hpp"
#include "qv/base/repeat_log.hpp"
#include "qv/base/select.hpp"
#include "qv/base/timer.hpp"

namespace qv::account::in_app {
namespace {

constexpr std::string_view kListenerLog = "account::in_app";
// A browser opens a few connections to the port; more that send nothing come from elsewhere.
constexpr std::size_t kMaxSilentConnections = 32;
// Out of descriptors with no silent connection to close, the next accept waits this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// A line per this interval at most for each kind of repeated event.
constexpr auto kRepeatInterval = std::chrono::seconds(10);

// The connections of a wait that have sent nothing yet, oldest first. Used on the listener's
// strand only.
class SilentConnections {
 public:
  using Socket = asio::ip::tcp::socket;

  // Keeps `socket` listed while it lives.
  class Listed {
   public:
    Listed(SilentConnections& list, std::uint64_t id) : list_(list), id_(id) {}
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() { list_.sockets_.erase(id_); }

   private:
    SilentConnections& list_;
    std::uint64_t id_;
  };

  Listed add(Socket& socket) {
    sockets_.emplace(next_id_, &socket);
    return Listed(*this, next_id_++);
  }
  std::size_t size() const { return sockets_.size(); }

  // Closes the oldest one with nothing to read (one with bytes waiting is left to be served);
  // false when there is none.
  bool close_oldest() {
    while (!sockets_.empty()) {
      Socket& socket = *sockets_.begin()->second;
      sockets_.erase(sockets_.begin());
      std::error_code error;
      if (socket.available(error) > 0) continue;
      socket.close(error);
      return true;
    }
    return false;
  }

 private:
  std::map<std::uint64_t, Socket*> sockets_;
  std::uint64_t next_id_ = 0;
};

// What the accepting task and the connections of one wait share, on the listener's strand.
struct Listening {
  RedirectExpectation expectation;
  base::Clock& clock;
  ListenerLimits limits;
  SilentConnections silent;
  base::RepeatLog other_states{kRepeatInterval};
  base::RepeatLog accept_failures{kRepeatInterval};

  template <class... Args>
  void warn_repeated(base::RepeatLog& repeats, fmt::format_string<Args...> format, Args&&... args) {
    auto line = repeats.line(fmt::format(format, std::forward<Args>(args)...), clock.now());
    if (line) base::log::warn(kListenerLog, "{}", *line);
  }
};

void log_answer(Listening& listening, const RedirectAnswer& answer) {
  const std::string& label = listening.expectation.label;
  if (answer.other_state) {
    listening.warn_repeated(listening.other_states,
                            "{} sign-in: a redirect with another state was ignored", label);
  }
  if (answer.error_without_code) {
    base::log::info(kListenerLog, "{} sign-in: the browser came back without a code ({})", label,
                    *answer.error_without_code);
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

// One read within the read limit, the answer, then at most one outcome.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<Listening> listening,
                                       base::QueueSender<RedirectOutcome> outcomes) {
  std::optional<std::string> request;
  {
    const SilentConnections::Listed listed = listening->silent.add(socket);
    auto read = co_await base::within(listening->clock, listening->limits.request_read,
                                      read_request(socket));
    if (read && *read) request = std::move(**read);
  }
  std::error_code error;
  if (!request) {
    socket.close(error);
    co_return;
  }
  RedirectAnswer answer = answer_redirect_request(*request, listening->expectation);
  log_answer(*listening, answer);
  const std::string bytes = answer_bytes(answer);
  co_await asio::async_write(socket, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, error));
  socket.shutdown(asio::socket_base::shutdown_send, error);
  socket.close(error);
  if (answer.outcome) co_await outcomes.send(std::move(*answer.outcome));
}

bool out_of_descriptors(const std::error_code& error) {
  return error == asio::error::no_descriptors ||
         error == std::error_code(ENFILE, asio::error::get_system_category());
}

asio::awaitable<void> accept_connections(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                         std::shared_ptr<Listening> listening,
                                         base::QueueSender<RedirectOutcome> outcomes,
                                         base::QueueSender<std::error_code> failures) {
  while (acceptor->is_open()) {
    std::error_code error;
    asio::ip::tcp::socket socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::would_block || error == asio::error::try_again ||
        error == asio::error::connection_aborted) {
      continue;
    }
    if (out_of_descriptors(error) && acceptor->is_open()) {
      // The waiting connection would fail every accept at once: a silent one makes room.
      listening->warn_repeated(listening->accept_failures, "{} sign-in: accepting: {}",
                               listening->expectation.label, error.message());
      if (!listening->silent.close_oldest()) {
        (void)co_await base::sleep_for(listening->clock, kAcceptPause);
      }
      continue;
    }
    if (error) {
      if (acceptor->is_open()) (void)failures.try_send(error);
      co_return;
    }
    if (listening->silent.size() >= kMaxSilentConnections) listening->silent.close_oldest();
    asio::co_spawn(acceptor->get_executor(),
                   serve_connection(std::move(socket), listening, outcomes), asio::detached);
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
  auto listening = std::make_shared<Listening>(std::move(expectation), clock, limits);
  asio::co_spawn(listener.acceptor->get_executor(),
                 accept_connections(listener.acceptor, std::move(listening), outcome_sender,
                                    std::move(failure_sender)),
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

bool is_apple_cancel(std::string_view error) {
  if (error.size() >= 6 && error.starts_with("apple_")) error.remove_prefix(6);
  return error.empty() || error == "user_cancelled_authorize" ||
         error == "user_trigger_new_signin_flow";
}

}  // namespace qv::account::in_app
