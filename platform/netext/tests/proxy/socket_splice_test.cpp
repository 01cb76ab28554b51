#include "qv/netext/socket_splice.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

namespace qv::netext {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair: `near` is what the splice is given, `far` its peer.
struct Connection {
  explicit Connection(asio::io_context& context) : near(context), far(context) {
    tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    far.connect(listener.local_endpoint());
    near = listener.accept();
  }
  tcp::socket near;
  tcp::socket far;
};

TEST(SocketSpliceTest, AWriteIntoASocketShutForSendingFailsItsDirectionAndNeverRaisesSigpipe) {
  // SIGPIPE keeps its default action here: without the guard the test process would end.
  asio::io_context context;
  Connection app(context);
  Connection remote(context);
  std::optional<NetworkError> up_error;
  bool up_ended = false;
  auto first = base::UniqueFd::duplicate(app.near.native_handle());
  auto second = base::UniqueFd::duplicate(remote.near.native_handle());
  ASSERT_TRUE(first && second);
  auto splice = start_socket_splice(
      std::move(*first), std::move(*second), context.get_executor(),
      [&](SocketSplice::Direction direction, std::optional<NetworkError> error) {
        if (direction != SocketSplice::Direction::Up) return;
        up_ended = true;
        up_error = std::move(error);
      });
  // The remote's socket can no longer send and holds no pending error, as after a reset that a
  // read of the other direction has already reported.
  ASSERT_EQ(::shutdown(remote.near.native_handle(), SHUT_WR), 0);
  asio::write(app.far, asio::buffer(std::string(64 * 1024, 'x')));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!up_ended && std::chrono::steady_clock::now() < deadline) context.run_one_for(100ms);
  ASSERT_TRUE(up_ended);
  ASSERT_TRUE(up_error.has_value());
  EXPECT_EQ(up_error->code, EPIPE);
  splice->stop();
}

}  // namespace
}  // namespace qv::netext
