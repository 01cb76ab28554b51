/*
 * Opens one TCP or UDP connection with asio, sends and receives on it, and reports its state to a
 * handler. start, send, receive and cancel post their work to the queue given to start, and the
 * flags change only there, so the queue has to run one handler at a time. Work that arrives before
 * the connection is ready waits in pending_, and run_pending replays it on success, failure or
 * cancel. start has to come before send and receive, which have no queue to post to until then.
 */
#include "qv/netext/outgoing_connection.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <mutex>
#include <type_traits>

#include "qv/base/socket_mark.hpp"

namespace qv::netext {
namespace {

NetworkError error_of(const asio::error_code& error) {
  return {error.value(), error.message()};
}

const NetworkError kNotConnected{ENOTCONN, "the connection is not ready"};

// Takes a whole decimal number up to 65535. An empty text, "80x" and "70000" all give 0.
std::uint16_t port_of(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}

// Shared by both transports: state reports, start and cancel. `Socket` is an asio TCP or UDP
// socket; everything after `start` runs on the queue.
template <class Protocol>
class Connection final : public OutgoingConnection,
                         public std::enable_shared_from_this<Connection<Protocol>> {
 public:
  using Socket = typename Protocol::socket;

  Connection(HostEndpoint endpoint, std::optional<std::uint32_t> mark)
      : endpoint_(std::move(endpoint)), mark_(mark) {}

  // The handler can be set from outside the queue, so it is guarded by the mutex, unlike the
  // flags.
  void setStateHandler(StateHandler handler) override {
    std::lock_guard guard(mutex_);
    handler_ = std::move(handler);
  }

  // queue_ is set at once, on the caller's thread, so that a send made right after start can
  // already post. The connection itself begins later, on the queue.
  void start(asio::any_io_executor queue) override {
    queue_ = queue;
    asio::post(queue_, [self = this->shared_from_this()] { self->connect(); });
  }

  void send(std::vector<std::uint8_t> content, bool final, FlowCompletion completion) override {
    asio::post(queue_, [self = this->shared_from_this(), content = std::move(content), final,
                        completion = std::move(completion)]() mutable {
      // Both lambdas get a copy of the completion, as either may need it; at most one of them
      // runs.
      self->when_ready(
          [self, content, final, completion] { self->send_now(content, final, completion); },
          [completion] { completion(kNotConnected); });
    });
  }

  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
    asio::post(queue_, [self = this->shared_from_this(), minimum, maximum,
                        completion = std::move(completion)]() mutable {
      // A receive that cannot run completes with no data, no end of stream and kNotConnected.
      self->when_ready(
          [self, minimum, maximum, completion] { self->receive_now(minimum, maximum, completion); },
          [completion] { completion({}, false, kNotConnected); });
    });
  }

  std::optional<base::UniqueFd> duplicateSocket() override {
    if constexpr (!std::is_same_v<Protocol, asio::ip::tcp>) {
      return std::nullopt;
    } else {
      // Reads the socket and the flags without a lock or a post, so the call belongs on the queue.
      // UDP, and TCP before it is ready or after a cancel, gives nothing.
      if (!socket_ || !ready_ || cancelled_ || failed_) return std::nullopt;
      auto copy = base::UniqueFd::duplicate(socket_->native_handle());
      if (!copy) return std::nullopt;
      return std::move(*copy);
    }
  }

  void cancel() override {
    // Before start there is no queue and nothing to undo, so the call has no effect and a later
    // start still connects.
    if (!queue_) return;
    asio::post(queue_, [self = this->shared_from_this()] {
      // A second cancel stops here, so Cancelled is reported once. It can still follow a Failed
      // report.
      if (std::exchange(self->cancelled_, true)) return;
      if (self->socket_) {
        asio::error_code ignored;
        // Closing ends the operations under way: their handlers run with an aborted error, so
        // their completions are still called.
        self->socket_->close(ignored);
      }
      self->report(ConnectionState::Cancelled, std::nullopt);
      // cancelled_ is set by now, so each waiting operation takes the failing branch of
      // when_ready.
      self->run_pending();
    });
  }

 private:
  void report(ConnectionState state, std::optional<NetworkError> error) {
    StateHandler handler;
    {
      std::lock_guard guard(mutex_);
      // Copied out so that the handler runs with the mutex released; it may then call
      // setStateHandler without a deadlock.
      handler = handler_;
    }
    if (handler) handler(state, std::move(error));
  }

  void fail(const asio::error_code& error) {
    if (cancelled_ || failed_) return;
    // Set before run_pending, or the waiting operations would find the connection still undecided
    // and queue themselves again.
    failed_ = true;
    report(ConnectionState::Failed, error_of(error));
    run_pending();
  }

  // Sends and receives asked for before the connection was ready run once it is, or fail
  // once it cannot be.
  void run_pending() {
    // Emptied before the loop, because an operation goes back through when_ready, which may push
    // to pending_ while the loop is walking it.
    auto pending = std::exchange(pending_, {});
    for (auto& operation : pending) operation();
  }

  void connect() {
    if (cancelled_) return;
    report(ConnectionState::Preparing, std::nullopt);
    asio::error_code error;
    // The host has to be an IP address in text form: make_address looks up no names, so a host
    // name fails here.
    const auto address = asio::ip::make_address(endpoint_.hostname, error);
    if (error) {
      fail(error);
      return;
    }
    const typename Protocol::endpoint remote(address, port_of(endpoint_.port));
    socket_.emplace(queue_);
    socket_->open(remote.protocol(), error);
    // The mark goes on between open and connect: the socket has to exist, and the first packet has
    // to be routed by the mark already.
    if (!error && mark_) {
      if (!base::mark_socket(socket_->native_handle(), *mark_)) {
        error = asio::error_code(errno, asio::system_category());
      }
    }
    if (error) {
      fail(error);
      return;
    }
    socket_->async_connect(remote, [self = this->shared_from_this()](asio::error_code error) {
      // Cancelled has been reported by now, and neither Ready nor Failed may follow it.
      if (self->cancelled_) return;
      if (error) {
        // The waiting state: the path is not usable now (no route, refused).
        self->report(ConnectionState::Waiting, error_of(error));
        // Waiting passes into Failed at once with the same error. There is no retry, and the
        // operations still waiting fail here.
        self->fail(error);
        return;
      }
      // Has to be true before run_pending, which would otherwise only park the operations again.
      self->ready_ = true;
      self->report(ConnectionState::Ready, std::nullopt);
      self->run_pending();
    });
  }

  void send_now(std::vector<std::uint8_t> content, bool final, FlowCompletion completion);
  void receive_now(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion);

  // Runs the operation once the connection is ready (now, when it is), or fails it once the
  // connection cannot be.
  void when_ready(std::function<void()> operation, std::function<void()> fail_now) {
    if (socket_ && ready_ && !cancelled_) {
      operation();
    } else if (!cancelled_ && !failed_) {
      // The operation itself holds a shared_ptr to this connection, so an entry keeps it alive
      // until run_pending clears the list, and a plain this is enough here.
      pending_.push_back([this, operation = std::move(operation), fail_now = std::move(fail_now)] {
        when_ready(operation, fail_now);
      });
    } else {
      fail_now();
    }
  }

  HostEndpoint endpoint_;
  std::optional<std::uint32_t> mark_;
  asio::any_io_executor queue_;
  // Empty until connect has parsed the address. cancel closes it but leaves it in place, and
  // ready_ stays true, so users have to check cancelled_ as well.
  std::optional<Socket> socket_;
  std::mutex mutex_;
  StateHandler handler_;
  bool ready_ = false;
  bool cancelled_ = false;
  bool failed_ = false;
  std::vector<std::function<void()>> pending_;
};

template <>
void Connection<asio::ip::tcp>::send_now(std::vector<std::uint8_t> content, bool final,
                                         FlowCompletion completion) {
  // asio does not copy the data, so the handler shares the buffer and keeps it alive until the
  // write ends.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(content));
  // async_write may take several writes to pass on all the bytes, so a caller should await the
  // completion before the next send, or the contents could mix.
  asio::async_write(*socket_, asio::buffer(*buffer),
                    [self = shared_from_this(), buffer, final, completion = std::move(completion)](
                        asio::error_code error, std::size_t) {
                      // Closes the sending half only, after the last byte: the peer sees the end
                      // of the stream while receiving still works here. An error from shutdown
                      // lands in the same variable and reaches the completion.
                      if (!error && final && self->socket_) {
                        self->socket_->shutdown(asio::ip::tcp::socket::shutdown_send, error);
                      }
                      completion(error ? std::optional(error_of(error)) : std::nullopt);
                    });
}

template <>
void Connection<asio::ip::tcp>::receive_now(std::size_t minimum, std::size_t maximum,
                                            ReceiveCompletion completion) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(maximum);
  // Completes once at least minimum bytes are there: with 1 and 4096, an arrival of 100 bytes is
  // delivered as 100. The handler holds the buffer but not the connection, so a waiting read does
  // not keep the connection alive.
  asio::async_read(
      *socket_, asio::buffer(*buffer), asio::transfer_at_least(minimum),
      [buffer, completion = std::move(completion)](asio::error_code error, std::size_t size) {
        // size counts what came in before an error too, so a partial read is still handed over.
        buffer->resize(size);
        // The peer's end of stream is no error: the flag is true and the last bytes come with it.
        if (error == asio::error::eof) {
          completion(std::move(*buffer), true, std::nullopt);
        } else if (error) {
          completion(std::move(*buffer), false, error_of(error));
        } else {
          completion(std::move(*buffer), false, std::nullopt);
        }
      });
}

// One call is one datagram to the connected peer. The final flag is ignored, as UDP has no sending
// half to close.
template <>
void Connection<asio::ip::udp>::send_now(std::vector<std::uint8_t> content, bool,
                                         FlowCompletion completion) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(content));
  socket_->async_send(asio::buffer(*buffer), [buffer, completion = std::move(completion)](
                                                 asio::error_code error, std::size_t) {
    completion(error ? std::optional(error_of(error)) : std::nullopt);
  });
}

template <>
void Connection<asio::ip::udp>::receive_now(std::size_t, std::size_t,
                                            ReceiveCompletion completion) {
  // Both limits are ignored and one datagram is read. No UDP payload can reach 65536 bytes, so
  // none is cut short.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(65536);
  socket_->async_receive(asio::buffer(*buffer), [buffer, completion = std::move(completion)](
                                                    asio::error_code error, std::size_t size) {
    buffer->resize(size);
    // The flag is true for each datagram received, as each is complete in itself; on TCP the same
    // flag marks the end of the stream.
    completion(std::move(*buffer), !error, error ? std::optional(error_of(error)) : std::nullopt);
  });
}

}  // namespace

// Nothing is opened until start. The object has to live in a shared_ptr, because its posted work
// calls shared_from_this. A transport other than Tcp gets UDP.
std::shared_ptr<OutgoingConnection> make_outgoing_connection(Transport transport,
                                                             const HostEndpoint& endpoint,
                                                             std::optional<std::uint32_t> mark) {
  if (transport == Transport::Tcp) {
    return std::make_shared<Connection<asio::ip::tcp>>(endpoint, mark);
  }
  return std::make_shared<Connection<asio::ip::udp>>(endpoint, mark);
}

}  // namespace qv::netext
