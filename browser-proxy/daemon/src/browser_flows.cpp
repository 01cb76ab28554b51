/*
 * Carries redirected browser connections. RedirectedTcpFlow offers an accepted socket as a flow
 * with open, read, write and close, each reporting through a completion. DirectConnection instead
 * connects to the original destination and hands both sockets to a splice. Both keep themselves
 * alive by holding a shared pointer in their pending handlers. browser_rules turns the policy into
 * what the redirect table needs.
 */
#include "browser_flows.hpp"

#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "qv/base/log.hpp"
#include "qv/netext/socket_splice.hpp"

namespace qv::browser_daemon {
namespace {

using browser_proxy_core::FlowAction;
using browser_proxy_core::FlowFacts;
using browser_proxy_core::FlowProtocol;

constexpr std::string_view kLog = "qv_browser_daemon::flows";
constexpr auto kConnectTimeout = std::chrono::seconds(10);

netext::NetworkError error_of(const asio::error_code& error) {
  return {error.value(), error.message()};
}

// Ends the connection with a reset, so the browser sees the failure.
void reset_socket(asio::ip::tcp::socket& socket) {
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  asio::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// The copy refers to the same connection, which stays open until both descriptors are closed or
// one of them shuts it down.
std::optional<base::UniqueFd> duplicate(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return std::nullopt;
  auto copy = base::UniqueFd::duplicate(socket.native_handle());
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

// Moves from connecting to splicing to ended. No one else owns it: the handlers of the timer, the
// connect and the splice hold it, and it goes away once they are gone.
class DirectConnection final : public std::enable_shared_from_this<DirectConnection> {
 public:
  DirectConnection(asio::ip::tcp::socket flow, asio::ip::tcp::endpoint destination)
      : flow_(std::move(flow)),
        destination_(destination),
        remote_(flow_.get_executor()),
        timer_(flow_.get_executor()) {}

  void start() {
    timer_.expires_after(kConnectTimeout);
    timer_.async_wait([self = shared_from_this()](asio::error_code error) {
      // Closing the socket makes the pending connect finish with an error, so a timeout takes the
      // same path as a refused connection and resets the flow there. A cancelled timer arrives
      // with an error and does nothing.
      if (!error) self->remote_.close(error);
    });
    remote_.async_connect(destination_, [self = shared_from_this()](asio::error_code error) {
      self->timer_.cancel();
      if (error) {
        base::log::debug(kLog, "the direct connection to {} failed: {}",
                         self->destination_.address().to_string(), error.message());
        reset_socket(self->flow_);
        return;
      }
      self->splice();
    });
  }

 private:
  void splice() {
    auto flow = duplicate(flow_);
    auto remote = duplicate(remote_);
    // Either socket may be closed or the descriptor limit reached; the browser then gets a reset
    // instead of a silent hang.
    if (!flow || !remote) {
      reset_socket(flow_);
      return;
    }
    // The splice holds the duplicates; ours close once it has ended.
    splice_ = netext::start_socket_splice(
        std::move(*flow), std::move(*remote), flow_.get_executor(),
        [self = shared_from_this()](netext::SocketSplice::Direction,
                                    std::optional<netext::NetworkError> error) {
          self->ended(error.has_value());
        });
  }

  // Called as each direction ends. One failure ends both sides at once, while a clean end waits
  // for the second direction, so a half-closed connection can still deliver its answer.
  void ended(bool failed) {
    if (failed) {
      reset_socket(flow_);
      reset_socket(remote_);
    }
    if (failed || ++ended_ == 2) {
      // Taking the splice out first leaves the member empty, so a further call finds nothing to
      // stop, and this object no longer holds the splice whose callback holds it.
      auto splice = std::move(splice_);
      if (splice) splice->stop();
      asio::error_code ignored;
      flow_.close(ignored);
      remote_.close(ignored);
    }
  }

  asio::ip::tcp::socket flow_;
  asio::ip::tcp::endpoint destination_;
  asio::ip::tcp::socket remote_;
  asio::steady_timer timer_;
  std::shared_ptr<netext::SocketSplice> splice_;
  int ended_ = 0;
};

}  // namespace

netext::BrowserRules browser_rules(const browser_proxy_core::ProxyPolicy& policy) {
  // The table leaves port 53 and local blocks alone; any other address stands for the rest.
  const FlowFacts udp{true, FlowProtocol::udp, std::nullopt, std::nullopt, 443};
  // TCP is redirected only while the policy is active and not paused. The UDP answer comes from
  // the same decision that judges single flows, so the two cannot drift apart.
  return {.redirect_tcp = policy.active && !policy.paused,
          .reject_udp = browser_proxy_core::FlowDecision::decide(udp, policy) == FlowAction::drop};
}

RedirectedTcpFlow::RedirectedTcpFlow(netext::RedirectedFlow flow)
    : socket_(std::move(flow.socket)),
      destination_(flow.destination),
      metaData_(std::move(flow.metaData)) {}

std::optional<netext::HostEndpoint> RedirectedTcpFlow::remoteEndpoint() const {
  return netext::HostEndpoint{destination_.address().to_string(),
                              std::to_string(destination_.port())};
}

void RedirectedTcpFlow::open(netext::FlowCompletion completion) {
  // Posting means the completion never runs inside open itself, so a caller may finish its own
  // setup first. The socket's state is read when the handler runs, not when open is called.
  asio::post(
      socket_.get_executor(), [self = shared_from_this(), completion = std::move(completion)] {
        completion(self->socket_.is_open()
                       ? std::nullopt
                       : std::optional(netext::NetworkError{ENOTCONN, "the flow is closed"}));
      });
}

void RedirectedTcpFlow::read(ReadCompletion completion) {
  // The operation does not own its memory, so the handler holds the buffer until the read is done.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kMaxRead);
  socket_.async_read_some(asio::buffer(*buffer),
                          [self = shared_from_this(), buffer, completion = std::move(completion)](
                              asio::error_code error, std::size_t size) {
                            buffer->resize(size);
                            // The end of the stream is reported as empty data without an error,
                            // which sets it apart from a failure.
                            if (error == asio::error::eof) return completion({}, std::nullopt);
                            if (error) return completion({}, error_of(error));
                            completion(std::move(*buffer), std::nullopt);
                          });
}

void RedirectedTcpFlow::write(std::vector<std::uint8_t> data, netext::FlowCompletion completion) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  // Completes once all the bytes are written or an error stops it, so the caller never sees a
  // partial write.
  asio::async_write(socket_, asio::buffer(*buffer),
                    [self = shared_from_this(), buffer, completion = std::move(completion)](
                        asio::error_code error, std::size_t) {
                      completion(error ? std::optional(error_of(error)) : std::nullopt);
                    });
}

std::optional<base::UniqueFd> RedirectedTcpFlow::duplicateSocket() {
  return duplicate(socket_);
}

void RedirectedTcpFlow::closeRead(std::optional<netext::NetworkError> error) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), error] {
    // An error resets the whole connection, not just the reading side; without one the other
    // direction stays usable.
    if (error) return self->reset();
    asio::error_code ignored;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
  });
}

void RedirectedTcpFlow::closeWrite(std::optional<netext::NetworkError> error) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), error] {
    // As with reading, an error ends both directions. A plain close sends the end of the stream
    // and still lets data come in.
    if (error) return self->reset();
    asio::error_code ignored;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  });
}

void RedirectedTcpFlow::reset() {
  reset_socket(socket_);
}

void connect_directly(asio::ip::tcp::socket flow, asio::ip::tcp::endpoint destination) {
  // start needs a shared owner for shared_from_this, so it cannot be called from the constructor.
  // Once this temporary pointer is gone, the pending handlers keep the connection alive.
  std::make_shared<DirectConnection>(std::move(flow), destination)->start();
}

}  // namespace qv::browser_daemon
