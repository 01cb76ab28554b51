/*
 * Runs all socket work on one thread with an io_context, so the open calls, their sockets and
 * timers need no lock. `listen` binds, queues the first accept and only then starts the thread. A
 * caller that passes the policy and the limits becomes a Call, which reads through a CallReader
 * until the handler can run. The handler's reply may come from any thread and is posted back to
 * the io_context, where the call writes it and closes. Liveness lets such a reply notice that the
 * listener has gone.
 */
#include "qv/xpc/listener.hpp"

#include <errno.h>
#include <fmt/core.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "qv/base/log.hpp"
#include "qv/base/repeat_log.hpp"
#include "qv/xpc/call.hpp"
#include "qv/xpc/call_reader.hpp"
#include "qv/xpc/public_socket.hpp"

namespace qv::xpc {
namespace {

constexpr std::string_view kLog = "qv_xpc::listener";
// Refusals of each kind logged per interval at most: anyone may connect, as often as they like.
constexpr auto kRepeatInterval = std::chrono::seconds(10);
constexpr std::uint32_t kRepeatLines = 5;
using Protocol = asio::local::stream_protocol;

// The uid the kernel recorded for the connected peer; one no caller has when it cannot be read.
uid_t peer_uid(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return static_cast<uid_t>(-1);
  }
  return peer.uid;
}

// Lets replies that finish after the listener closed find that out instead of posting to an
// io_context that is gone.
struct Liveness {
  std::mutex mutex;
  asio::io_context* io = nullptr;
};

// A call counts towards the limits from its insertion into this set until `close` takes it out.
class Call;
using Calls = std::set<std::shared_ptr<Call>>;

// One caller's call, from its header to the reply.
class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(Protocol::socket socket, uid_t uid, Calls& calls)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), uid_(uid), calls_(calls) {}

  uid_t uid() const { return uid_; }

  // `handler` is passed on by reference: it belongs to the listener, whose destructor joins the
  // thread before it goes.
  void start(const Listener::Options& options, const Listener::Handler& handler,
             const std::shared_ptr<Liveness>& liveness) {
    // Counted from the start, not from the end of the header: with the defaults, a header that
    // takes 1.5 s leaves 13.5 s for the body.
    body_deadline_ = std::chrono::steady_clock::now() + options.read_timeout;
    close_at(std::min(options.header_timeout, options.read_timeout));
    read_next(handler, liveness);
  }

  void finish(const std::optional<std::string>& reply) {
    // Kept in a member because the asynchronous write needs the bytes until it has completed.
    out_ = reply ? frame_header(kBodyReply, reply->size()) + *reply
                 : std::string(1, static_cast<char>(kNullReply));
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](asio::error_code, std::size_t) { self->close(); });
  }

  // May run twice for one call: closing the socket aborts a pending read, whose handler calls this
  // again. Each step tolerates that.
  void close() {
    asio::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    // This may drop the set's reference, so whoever calls `close` must hold one of its own, as the
    // handlers do with `self`.
    calls_.erase(shared_from_this());
  }

 private:
  void close_at(std::chrono::steady_clock::duration after) {
    // A new time cancels the wait still pending, whose handler then sees an error and leaves the
    // call open.
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](asio::error_code error) {
      if (!error) self->close();
    });
  }

  // Reads what the header or the body still needs, then the next part or the handler.
  void read_next(const Listener::Handler& handler, const std::shared_ptr<Liveness>& liveness) {
    // The body arrives into a buffer of its own so that a large one is read in a few reads.
    buffer_.resize(std::min(reader_.wanted(), kReadChunk));
    // Completes only when the buffer is full, so the buffer must never exceed what the reader
    // wants. The first read is the 5-byte header; a body of 150000 bytes then comes as 65536,
    // 65536 and 18928.
    asio::async_read(
        socket_, asio::buffer(buffer_),
        [self = shared_from_this(), &handler, liveness](asio::error_code error, std::size_t) {
          if (error) return self->close();
          // Noted before `take` changes the state, so that only the read which finished the header
          // moves the timer to the body's deadline.
          const bool had_header = self->reader_.state() != CallReader::State::header;
          self->reader_.take(std::span<const unsigned char>(
              reinterpret_cast<const unsigned char*>(self->buffer_.data()), self->buffer_.size()));
          switch (self->reader_.state()) {
            case CallReader::State::refused:
              return self->close();
            case CallReader::State::complete:
              // The time-outs cover only the caller's sending; the handler may take as long as it
              // needs.
              self->timer_.cancel();
              self->buffer_ = {};
              return handler(self->reader_.kind(), std::move(self->reader_.body()),
                             self->reply(liveness));
            default:
              if (!had_header) {
                // If the deadline has already passed, the duration is negative and the timer fires
                // at once.
                self->close_at(self->body_deadline_ - std::chrono::steady_clock::now());
              }
              return self->read_next(handler, liveness);
          }
        });
  }

  Listener::Reply reply(const std::shared_ptr<Liveness>& liveness) {
    // Shared by all copies of the returned function, so a second answer is dropped whichever copy
    // gives it.
    auto once = std::make_shared<std::atomic<bool>>(false);
    // Weak, so a handler that keeps its reply does not keep the call alive; while the handler
    // works, the listener's set does that.
    std::weak_ptr<Call> weak = shared_from_this();
    return [weak, liveness, once](std::optional<std::string> reply) {
      if (once->exchange(true)) return;
      // Held across the post as well as the check, so the destructor cannot clear the pointer and
      // go on to destroy the io_context in between.
      std::lock_guard lock(liveness->mutex);
      if (liveness->io == nullptr) return;
      asio::post(*liveness->io, [weak, reply = std::move(reply)] {
        // The call may have been closed between the post and this step.
        if (auto self = weak.lock()) self->finish(reply);
      });
    };
  }

  // Large enough that a body of kMaxBody takes a few dozen reads.
  static constexpr std::size_t kReadChunk = 64 * 1024;

  Protocol::socket socket_;
  asio::steady_timer timer_;
  uid_t uid_;
  Calls& calls_;
  std::chrono::steady_clock::time_point body_deadline_;
  CallReader reader_;
  std::string buffer_;
  std::string out_;
};

class SocketListener final : public Listener {
 public:
  SocketListener(Options options, Handler handler)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        liveness_(std::make_shared<Liveness>()),
        work_(io_.get_executor()),
        acceptor_(io_) {
    liveness_->io = &io_;
  }

  // Clears the liveness first, so no further reply is posted, then lets the listener's thread
  // close everything and waits for it. A handler must not drop the listener, since the thread
  // would then join itself.
  ~SocketListener() override {
    {
      std::lock_guard lock(liveness_->mutex);
      liveness_->io = nullptr;
    }
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      // A copy, because `close` erases from `calls_` and would invalidate the loop's iterator.
      auto open = calls_;
      for (const auto& call : open) call->close();
      // With the guard gone, `run` returns once the aborted operations have had their handlers
      // called.
      work_.reset();
    });
    // There is no thread when `listen` failed early.
    if (thread_.joinable()) thread_.join();
    if (bound_) ::unlink(options_.socket_path.c_str());
  }

  const std::filesystem::path& path() const override { return options_.socket_path; }

  Result<void, std::string> listen() {
    auto bound = bind_public_socket(acceptor_, options_.socket_path);
    if (!bound) return bound;
    // Set before listening, so that a failure there still removes the socket file.
    bound_ = true;
    asio::error_code error;
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return unexpected(fmt::format("listening: {}", error.message()));
    // Queued before the thread starts, so the acceptor is not used from two threads at once.
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
    ::pthread_setname_np(thread_.native_handle(), "qv-xpc");
    return {};
  }

 private:
  void accept_next() {
    acceptor_.async_accept([this](asio::error_code error, Protocol::socket socket) {
      // An accept may have succeeded just before the acceptor was closed; the second test stops
      // the chain then.
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!error) serve(std::move(socket));
      accept_next();
    });
  }

  // The caller is checked before anything it sent is read.
  void serve(Protocol::socket socket) {
    // Every early return here destroys `socket`, which closes the connection without a reply.
    if (!options_.callers) {
      log_refusal(no_callers_, "refused a caller: no caller is allowed");
      return;
    }
    // Checked before the limits, so a caller the policy refuses takes no place among the open
    // calls.
    if (auto allowed = check_peer(socket.native_handle(), *options_.callers); !allowed) {
      log_refusal(refused_callers_, allowed.error());
      return;
    }
    if (calls_.size() >= options_.max_calls) {
      log_refusal(too_many_calls_,
                  fmt::format("refused a caller: {} calls are open", calls_.size()));
      return;
    }
    const uid_t uid = peer_uid(socket.native_handle());
    const auto of_uid = static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [uid](const auto& call) { return call->uid() == uid; }));
    // With the default of 16, a uid's 17th simultaneous call is refused even if the total is far
    // below 64.
    if (of_uid >= options_.max_calls_per_uid) {
      log_refusal(too_many_calls_,
                  fmt::format("refused a caller: uid {} has {} calls open", uid, of_uid));
      return;
    }
    auto call = std::make_shared<Call>(std::move(socket), uid, calls_);
    // Inserted before `start`, so the call is owned and counted while its reads are pending.
    calls_.insert(call);
    call->start(options_, handler_, liveness_);
  }

  static void log_refusal(base::RepeatLog& repeats, std::string text) {
    if (auto line = repeats.line(std::move(text))) base::log::warn(kLog, "{}", *line);
  }

  Options options_;
  Handler handler_;
  std::shared_ptr<Liveness> liveness_;
  // Declared before the guard, the acceptor and the calls, which use it and so must be destroyed
  // first.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Protocol::acceptor acceptor_;
  Calls calls_;
  std::thread thread_;
  bool bound_ = false;
  // Separate counters, so that many refusals of one kind do not silence the others.
  base::RepeatLog no_callers_{kRepeatInterval, kRepeatLines};
  base::RepeatLog refused_callers_{kRepeatInterval, kRepeatLines};
  base::RepeatLog too_many_calls_{kRepeatInterval, kRepeatLines};
};

}  // namespace

Result<std::unique_ptr<Listener>, std::string> Listener::open(Options options, Handler handler) {
  auto listener = std::make_unique<SocketListener>(std::move(options), std::move(handler));
  // On failure the unique_ptr destroys the listener, which also removes a socket it had already
  // bound.
  if (auto listening = listener->listen(); !listening) return unexpected(listening.error());
  return listener;
}

}  // namespace qv::xpc
