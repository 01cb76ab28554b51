/*
 * Checks an exit by fetching its probe address through a relay tunnel and judging the answer.
 * check() opens the tunnel, puts a local socket in front of it and lets an HTTP client on a pool
 * thread connect there as if it were the destination. serve() accepts that client, and to_exit()
 * and from_exit() then copy the two directions. The shared Bridge keeps the sockets and the stream
 * alive until the last of these coroutines is done.
 */
#include "qv/browser_provider/exit_probe.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cctype>

#include "qv/api/http.hpp"
#include "qv/base/blocking.hpp"
#include "qv/browser_core/url_reference.hpp"
#include "qv/browser_provider/exit_relay.hpp"

namespace qv::browser_provider {
namespace {

using asio::local::stream_protocol;
using browser_core::TransportError;
using namespace std::chrono_literals;

// One budget for opening the tunnel and the request together, not for each.
constexpr auto kCheckTime = 8s;

// libcurl's end of the check: an abstract Unix socket that takes one connection, from this
// process only, and copies bytes between it and the CONNECT stream.
struct Bridge {
  Bridge(const asio::any_io_executor& executor, std::unique_ptr<browser_relay::RelayStream> relay)
      : acceptor(executor), socket(executor), stream(std::move(relay)) {}

  stream_protocol::acceptor acceptor;
  stream_protocol::socket socket;
  std::unique_ptr<browser_relay::RelayStream> stream;

  // Ends whatever still waits: the accept, the socket's reads and writes, and the relay stream.
  // Errors are ignored, as parts may be closed already.
  void close() {
    std::error_code ignored;
    acceptor.close(ignored);
    socket.close(ignored);
    stream->cancel();
  }
};

// Abstract socket names have no file permissions, so the kernel's record of the connecting process
// is compared with our own. If it cannot be read, the answer is no.
bool from_this_process(int descriptor) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.pid == ::getpid();
}

asio::awaitable<void> to_exit(std::shared_ptr<Bridge> bridge) {
  std::array<std::uint8_t, 16 * 1024> buffer{};
  for (;;) {
    std::error_code error;
    const std::size_t got = co_await bridge->socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      // The client's end of sending also arrives here as an error. Only the sending half of the
      // tunnel is ended, so the answer can still come back through from_exit().
      bridge->stream->shutdown_write();
      co_return;
    }
    auto writing = bridge->stream->write(std::span<const std::uint8_t>(buffer.data(), got));
    auto written = co_await std::move(writing);
    if (!written) co_return;
  }
}

asio::awaitable<void> from_exit(std::shared_ptr<Bridge> bridge) {
  std::vector<std::uint8_t> buffer(browser_relay::RelayStream::kMaxRead);
  for (;;) {
    auto reading = bridge->stream->read(buffer);
    auto got = co_await std::move(reading);
    std::error_code error;
    // A failure and a normal end look the same to the client: its reading side ends after the
    // bytes already copied.
    if (!got || *got == 0) {
      bridge->socket.shutdown(stream_protocol::socket::shutdown_send, error);
      co_return;
    }
    co_await asio::async_write(bridge->socket, asio::buffer(buffer.data(), *got),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<Bridge> bridge) {
  std::error_code error;
  for (;;) {
    co_await bridge->acceptor.async_accept(bridge->socket,
                                           asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    if (from_this_process(bridge->socket.native_handle())) break;
    // The same socket object takes the next connection, so the refused one must be closed first.
    bridge->socket.close(error);
  }
  // One client is enough; closing the acceptor keeps later connections out.
  bridge->acceptor.close(error);
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, to_exit(bridge), asio::detached);
  asio::co_spawn(executor, from_exit(bridge), asio::detached);
}

std::string upper(std::string text) {
  // The cast matters: toupper() is undefined for negative values, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Host (without brackets) and port a probe address connects to.
std::pair<std::string, std::uint16_t> destination(const std::string& url) {
  const auto parts = browser_core::split_url_reference(url);
  std::string host = parts->host.value_or("");
  // Brackets belong to the URL's way of writing an IPv6 host, not to the address itself.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // The scheme gives the default port, 80 for http and 443 otherwise; an explicit port of one to
  // five characters replaces it, so ":8443" passes 8443 to hop_port().
  std::uint16_t port = lower(parts->scheme.value_or("")) == "http" ? 80 : 443;
  if (parts->port && !parts->port->empty() && parts->port->size() <= 5) {
    port = hop_port(std::stoll(*parts->port));
  }
  return {host, port};
}

}  // namespace

asio::awaitable<browser_core::BrowserResult<ProbeAnswer>> ExitProbe::check(
    browser_core::Server server, browser_core::Credential credential, ProbeOptions options) {
  // One identifier serves twice: in upper case in the probe address, and as given in the local
  // socket's name, which keeps checks running side by side apart.
  const std::string uuid = options.random->uuid();
  auto address = probe_address(server.probeUrl, upper(uuid));
  if (!address) co_return unexpected(std::move(address.error()));
  const auto [host, port] = destination(*address);
  const auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();

  ExitRelay relay(executor, credential);
  auto opening = relay.open(host, port, kCheckTime);
  auto opened = co_await std::move(opening);
  if (!opened) co_return unexpected(TransportError{opened.error().message});

  auto bridge = std::make_shared<Bridge>(executor, std::move(*opened));
  const std::string name = "qv-probe-" + uuid;
  std::error_code error;
  bridge->acceptor.open(stream_protocol(), error);
  // The leading zero byte selects Linux's abstract namespace: no file appears on disk and the name
  // vanishes with the socket.
  if (!error) bridge->acceptor.bind(stream_protocol::endpoint(std::string(1, '\0') + name), error);
  if (!error) bridge->acceptor.listen(1, error);
  if (error) {
    bridge->close();
    co_return unexpected(TransportError{"the check's local socket: " + error.message()});
  }
  // The socket is already listening, so the client can connect even before serve() first runs.
  asio::co_spawn(executor, serve(bridge), asio::detached);

  // If opening took 3 of the 8 seconds, the request gets 5. When nothing is left, the client still
  // receives 1 ms and never a zero or negative limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      started + kCheckTime - std::chrono::steady_clock::now());
  const std::string url = *address;
  // send() blocks, so it runs on the pool while this executor stays free to copy the bytes it
  // waits for. The values are captured by copy because another thread uses them.
  auto transfer = base::run_blocking(
      *options.pool, [url, name, left]() -> Result<api::http::Response, api::ApiError> {
        auto client = api::http::client()
                          .timeout(std::max(left, std::chrono::milliseconds(1)))
                          .max_body_bytes(kMaxProbeBody)
                          .build();
        if (!client) return unexpected(std::move(client.error()));
        api::http::Request request;
        request.url = url;
        request.abstract_unix_socket = name;
        return client->send(request);
      });
  auto sent = co_await std::move(transfer);
  // Closed before the result is looked at, so every return below leaves no coroutine waiting.
  bridge->close();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Three layers can fail in turn: the pool did not run the job, the request failed, or the body
  // could not be read. The verdict needs all three; its elapsed time includes opening the tunnel.
  if (!sent) co_return unexpected(TransportError{"the check could not run"});
  if (!*sent) co_return unexpected(TransportError{sent->error().text()});
  const auto& response = **sent;
  if (!response.body) co_return unexpected(TransportError{response.body.error().text()});
  co_return probe_verdict(server, response.status, *response.body, elapsed);
}

}  // namespace qv::browser_provider
