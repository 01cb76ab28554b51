/*
 * Builds a running session in a fixed order: the connection within its time bound, then the
 * loopback UDP socket, then the session task that takes both over. A step that fails ends the
 * start with its own error, and what was opened so far closes with the objects that own it.
 * Afterwards the handle shares just two things with the task: the one-shot that carries the stop
 * and the atomic ending that is_running reads.
 */
#include "qv/stealth/client.hpp"

#include <openssl/crypto.h>

#include <asio/this_coro.hpp>

#include "connect.hpp"
#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"

namespace qv::stealth::client {
namespace {

constexpr std::string_view kTarget = "qv_stealth";

Result<asio::ip::udp::socket, Error> local_socket(const asio::any_io_executor& executor) {
  asio::ip::udp::socket udp(executor);
  std::error_code error;
  udp.open(asio::ip::udp::v4(), error);
  if (!error) udp.bind({asio::ip::address_v4::loopback(), 0}, error);
  if (error) return unexpected(Error::Local{error.message()});
  return udp;
}

}  // namespace

asio::awaitable<Result<Started, Error>> Client::start(Config config, base::Clock& clock) {
  return start_with_protector(std::move(config), clock,
                              [](int) -> Result<void, std::string> { return {}; });
}

asio::awaitable<Result<Started, Error>> Client::start_with_protector(Config config,
                                                                     base::Clock& clock,
                                                                     Protector protect) {
  co_await asio::this_coro::throw_if_cancelled(false);
  base::log::info(kTarget, "stealth TLS: {}", OpenSSL_version(OPENSSL_VERSION));
  const std::string server = server_text(config.server);
  // connect takes config, server and protect by reference, so all three must stay untouched in
  // this frame until it has ended; padding_random is moved out only after that.
  auto connecting = connect(config, server, protect);
  auto connected = co_await base::within(clock, config.timeout, std::move(connecting));
  // The outer result says whether connect ended in time, the inner one how it ended, so the inner
  // may be read only after this check.
  if (!connected) co_return unexpected(Error::Timeout{server});
  if (!*connected) co_return unexpected(std::move(connected->error()));

  const auto executor = co_await asio::this_coro::executor;
  auto udp = local_socket(executor);
  if (!udp) co_return unexpected(std::move(udp.error()));
  std::error_code error;
  // Read before the socket is moved into the session.
  const auto local = udp->local_endpoint(error);
  if (error) co_return unexpected(Error::Local{error.message()});

  auto [stop, stopped] = base::make_one_shot<void>();
  session::Options options{.role = session::Role::client,
                           .engine = std::nullopt,
                           .padding_random = std::move(config.padding_random)};
  auto task = session::spawn(executor, std::move(**connected), std::move(*udp), std::move(stopped),
                             clock, std::move(options));
  co_return Started{Client(std::move(stop), std::move(task)), local};
}

Client::~Client() {
  if (stop_) stop_->send();
}

bool Client::is_running() const {
  // A moved-from Client holds no task and counts as not running.
  return task_ != nullptr && !task_->finished();
}

}  // namespace qv::stealth::client
