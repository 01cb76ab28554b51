#include "qv/netext/socket_splice.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <system_error>

#include "qv/base/no_sigpipe.hpp"

namespace qv::netext {
namespace {

using asio::posix::stream_descriptor;

// A direction's pipe: what one splice call can move. Its pages are the sockets' own and are
// taken only while bytes are in flight.
constexpr int kPipeBytes = 256 * 1024;
// Splice calls of one direction before it lets the queue's other handlers run.
constexpr int kCallsPerTurn = 32;

class Splice final : public SocketSplice, public std::enable_shared_from_this<Splice> {
 public:
  Splice(asio::any_io_executor queue, Ended ended)
      : queue_(queue),
        first_(queue),
        second_(queue),
        up_{Direction::Up, &first_, &second_},
        down_{Direction::Down, &second_, &first_},
        ended_(std::move(ended)) {}

  void begin(base::UniqueFd first, base::UniqueFd second) {
    asio::error_code error;
    first_.assign(first.release(), error);
    if (!error) second_.assign(second.release(), error);
    for (auto* socket : {&first_, &second_}) {
      // Splicing from or into a socket blocks unless its file is non-blocking.
      if (!error && ::fcntl(socket->native_handle(), F_SETFL,
                            ::fcntl(socket->native_handle(), F_GETFL) | O_NONBLOCK) != 0) {
        error = asio::error_code(errno, asio::system_category());
      }
    }
    for (auto* way : {&up_, &down_}) {
      if (error) {
        // Reported from the queue, never inside the call that started the splice.
        asio::post(queue_, [self = shared_from_this(), way, code = error.value()] {
          if (!self->stopped_) self->fail(*way, code);
        });
      } else {
        // The pipe is made once the first bytes come: an idle relay holds none.
        wait(*way, *way->from, stream_descriptor::wait_read);
      }
    }
  }

  void stop() override {
    if (std::exchange(stopped_, true)) return;
    ended_ = nullptr;
    asio::error_code ignored;
    first_.close(ignored);
    second_.close(ignored);
    for (auto* way : {&up_, &down_}) {
      way->pipe_read.reset();
      way->pipe_write.reset();
    }
  }

 private:
  struct Way {
    Way(Direction direction, stream_descriptor* from, stream_descriptor* to)
        : direction(direction), from(from), to(to) {}
    Direction direction;
    stream_descriptor* from;
    stream_descriptor* to;
    base::UniqueFd pipe_read;
    base::UniqueFd pipe_write;
    std::size_t in_pipe = 0;
    bool source_ended = false;
    bool done = false;
  };

  void wait(Way& way, stream_descriptor& socket, stream_descriptor::wait_type type) {
    socket.async_wait(type, [self = shared_from_this(), &way](asio::error_code error) {
      if (self->stopped_ || way.done) return;
      if (error) {
        self->fail(way, error.value());
      } else {
        self->pump(way);
      }
    });
  }

  void pump(Way& way) {
    // A splice into a socket shut for sending raises SIGPIPE: it takes no MSG_NOSIGNAL.
    const base::NoSigpipe no_sigpipe;
    for (int call = 0; call < kCallsPerTurn; ++call) {
      if (way.in_pipe > 0) {
        const ssize_t moved = ::splice(way.pipe_read.get(), nullptr, way.to->native_handle(),
                                       nullptr, way.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) return wait(way, *way.to, stream_descriptor::wait_write);
          return fail(way, errno);
        }
        way.in_pipe -= static_cast<std::size_t>(moved);
        continue;
      }
      if (way.source_ended) {
        ::shutdown(way.to->native_handle(), SHUT_WR);
        return end(way, std::nullopt);
      }
      if (!way.pipe_write && !make_pipe(way)) return fail(way, errno);
      const ssize_t taken = ::splice(way.from->native_handle(), nullptr, way.pipe_write.get(),
                                     nullptr, kPipeBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (taken < 0) {
        if (errno == EINTR) continue;
        // The pipe is empty here, so it is the socket that has nothing yet.
        if (errno == EAGAIN) return wait(way, *way.from, stream_descriptor::wait_read);
        return fail(way, errno);
      }
      if (taken == 0) way.source_ended = true;
      way.in_pipe += static_cast<std::size_t>(taken);
    }
    asio::post(queue_, [self = shared_from_this(), &way] {
      if (!self->stopped_ && !way.done) self->pump(way);
    });
  }

  static bool make_pipe(Way& way) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    way.pipe_read.reset(ends[0]);
    way.pipe_write.reset(ends[1]);
    // A larger pipe takes more per call; the default size still works.
    ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
    return true;
  }

  void fail(Way& way, int error) {
    end(way, NetworkError{error, std::system_category().message(error)});
  }

  void end(Way& way, std::optional<NetworkError> error) {
    way.done = true;
    way.pipe_read.reset();
    way.pipe_write.reset();
    // The handler may stop this splice, which drops the handler itself.
    if (auto ended = ended_) ended(way.direction, std::move(error));
  }

  asio::any_io_executor queue_;
  stream_descriptor first_;
  stream_descriptor second_;
  Way up_;
  Way down_;
  Ended ended_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<SocketSplice> start_socket_splice(base::UniqueFd first, base::UniqueFd second,
                                                  asio::any_io_executor queue,
                                                  SocketSplice::Ended ended) {
  auto splice = std::make_shared<Splice>(queue, std::move(ended));
  splice->begin(std::move(first), std::move(second));
  return splice;
}

}  // namespace qv::netext
