#include "qv/xpc/listener.hpp"

#include <errno.h>
#include <fmt/core.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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
#include <thread>

#include "qv/base/log.hpp"
#include "qv/xpc/call.hpp"
#include "qv/xpc/public_socket.hpp"

namespace qv::xpc {
namespace {

constexpr std::string_view kLog = "qv_xpc::listener";
using Protocol = asio::local::stream_protocol;

// Lets replies that finish after the listener closed find that out instead of posting to an
// io_context that is gone.
struct Liveness {
  std::mutex mutex;
  asio::io_context* io = nullptr;
};

class Call;
using Calls = std::set<std::shared_ptr<Call>>;

// One caller's call, from its header to the reply.
class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(Protocol::socket socket, Calls& calls)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), calls_(calls) {}

  void start(std::chrono::milliseconds read_timeout, const Listener::Handler& handler,
             const std::shared_ptr<Liveness>& liveness) {
    timer_.expires_after(read_timeout);
    timer_.async_wait([self = shared_from_this()](asio::error_code error) {
      if (!error) self->close();
    });
    asio::async_read(
        socket_, asio::buffer(header_),
        [self = shared_from_this(), &handler, liveness](asio::error_code error, std::size_t) {
          if (error) return self->close();
          const auto length = read_length(self->header_.data() + 1);
          if (length > kMaxBody) return self->close();
          self->body_.resize(length);
          self->read_body(handler, liveness);
        });
  }

  void finish(const std::optional<std::string>& reply) {
    out_ = reply ? frame_header(kBodyReply, reply->size()) + *reply
                 : std::string(1, static_cast<char>(kNullReply));
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](asio::error_code, std::size_t) { self->close(); });
  }

  void close() {
    asio::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    calls_.erase(shared_from_this());
  }

 private:
  void read_body(const Listener::Handler& handler, const std::shared_ptr<Liveness>& liveness) {
    asio::async_read(
        socket_, asio::buffer(body_),
        [self = shared_from_this(), &handler, liveness](asio::error_code error, std::size_t) {
          if (error) return self->close();
          self->timer_.cancel();
          handler(self->header_[0], std::move(self->body_), self->reply(liveness));
        });
  }

  Listener::Reply reply(const std::shared_ptr<Liveness>& liveness) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Call> weak = shared_from_this();
    return [weak, liveness, once](std::optional<std::string> reply) {
      if (once->exchange(true)) return;
      std::lock_guard lock(liveness->mutex);
      if (liveness->io == nullptr) return;
      asio::post(*liveness->io, [weak, reply = std::move(reply)] {
        if (auto self = weak.lock()) self->finish(reply);
      });
    };
  }

  Protocol::socket socket_;
  asio::steady_timer timer_;
  Calls& calls_;
  std::array<unsigned char, 5> header_{};
  std::string body_;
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

  ~SocketListener() override {
    {
      std::lock_guard lock(liveness_->mutex);
      liveness_->io = nullptr;
    }
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      auto open = calls_;
      for (const auto& call : open) call->close();
      work_.reset();
    });
    if (thread_.joinable()) thread_.join();
    if (bound_) ::unlink(options_.socket_path.c_str());
  }

  const std::filesystem::path& path() const override { return options_.socket_path; }

  Result<void, std::string> listen() {
    auto bound = bind_public_socket(acceptor_, options_.socket_path);
    if (!bound) return bound;
    bound_ = true;
    asio::error_code error;
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return unexpected(fmt::format("listening: {}", error.message()));
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
    ::pthread_setname_np(thread_.native_handle(), "qv-xpc");
    return {};
  }

 private:
  void accept_next() {
    acceptor_.async_accept([this](asio::error_code error, Protocol::socket socket) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!error) serve(std::move(socket));
      accept_next();
    });
  }

  // The caller is checked before anything it sent is read.
  void serve(Protocol::socket socket) {
    if (!options_.callers) {
      base::log::warn(kLog, "refused a caller: no caller is allowed");
      return;
    }
    if (auto allowed = check_peer(socket.native_handle(), *options_.callers); !allowed) {
      base::log::warn(kLog, "{}", allowed.error());
      return;
    }
    if (calls_.size() >= options_.max_calls) {
      base::log::warn(kLog, "refused a caller: {} calls are open", calls_.size());
      return;
    }
    auto call = std::make_shared<Call>(std::move(socket), calls_);
    calls_.insert(call);
    call->start(options_.read_timeout, handler_, liveness_);
  }

  Options options_;
  Handler handler_;
  std::shared_ptr<Liveness> liveness_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Protocol::acceptor acceptor_;
  Calls calls_;
  std::thread thread_;
  bool bound_ = false;
};

}  // namespace

Result<std::unique_ptr<Listener>, std::string> Listener::open(Options options, Handler handler) {
  auto listener = std::make_unique<SocketListener>(std::move(options), std::move(handler));
  if (auto listening = listener->listen(); !listening) return unexpected(listening.error());
  return listener;
}

}  // namespace qv::xpc
