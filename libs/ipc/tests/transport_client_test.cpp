/*
 * Tests the app's side of the connection over a socket pair, with the test itself playing the
 * service. The client hands lines and its final error to a handler, which Received turns into
 * texts the test can wait for and compare. The cases cover a normal end, a framing failure and
 * dropping the client while the service is silent.
 */
#include "qv/ipc/transport_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qv/ipc/socket_lines.hpp"
#include "transport_test_support.hpp"

namespace qv::ipc {
namespace {

// What the client's task handed on, as texts: lines, or "error: " and the error's text.
class Received {
 public:
  // The handler keeps a pointer to this object, so a Received must outlive its client; the tests
  // declare it first for that reason.
  Client::LineHandler handler() {
    return [this](Result<std::string, Error> line) {
      std::lock_guard lock(mutex_);
      texts_.push_back(line ? *line : "error: " + line.error().text());
      changed_.notify_all();
    };
  }
  // Waits (bounded, against a hang) until `count` items arrived.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so items that came earlier are not missed. After a
    // timeout the shorter list is returned and the caller's comparison fails.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return texts_.size() >= count; });
    return texts_;
  }
  // Does not wait, which suits checks that nothing more has arrived.
  std::vector<std::string> now() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Written by the client's task and read by the test, so it is touched only with mutex_ held.
  std::vector<std::string> texts_;
};

struct Pair {
  SocketFd service;
  SocketFd app;
};

Pair connected_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {SocketFd(fds[0]), SocketFd(fds[1])};
}

using Texts = std::vector<std::string>;

TEST(TransportClientTest, HandsOnLinesThenTheEnd) {
  auto [service, app] = connected_pair();
  Received received;
  Client client(std::move(app), "2.4.1", received.handler());
  EXPECT_EQ(client.service_version(), "2.4.1");
  ASSERT_TRUE(write_line(service.get(), "{\"response\":1}"));
  // Sent raw to include a carriage return, which write_line() would not add: 11 bytes of JSON and
  // 2 of line end make 13.
  ASSERT_EQ(::send(service.get(), "{\"event\":2}\r\n", 13, 0), 13);
  // Closing the service side is what makes the client report the end, as the third item.
  service.reset();
  EXPECT_EQ(received.wait_for(3), (Texts{"{\"response\":1}", "{\"event\":2}",
                                         "error: the service closed the connection"}));
}

TEST(TransportClientTest, FramingFailureEndsTheTask) {
  auto [service, app] = connected_pair();
  Received received;
  Client client(std::move(app), "2.4.1", received.handler());
  // The byte FF cannot occur in UTF-8, so the line is well framed but its content is refused.
  ASSERT_TRUE(write_line(service.get(), "\xFF"));
  EXPECT_EQ(received.wait_for(1),
            Texts{"error: message too long or not UTF-8: Unable to decode input as UTF8"});
}

TEST(TransportClientTest, DroppingStopsTheTaskAtOnce) {
  auto [service, app] = connected_pair();
  Received received;
  {
    Client client(std::move(app), "2.4.1", received.handler());
    ASSERT_TRUE(write_line(service.get(), "before"));
    // Waiting here puts the line's arrival before the drop; otherwise the drop could win and the
    // list be empty.
    EXPECT_EQ(received.wait_for(1), Texts{"before"});
    // The service stays connected and silent; the drop must not wait for it.
    Client moved = std::move(client);
  }
  EXPECT_EQ(received.now(), Texts{"before"});  // no end reported for a drop
  LineReader service_side(service.get());
  // Reading the end here shows that the drop also closed the app's socket, after the move as well.
  EXPECT_EQ(transport_test::next_text(service_side), "<end>");  // the app side is gone
}

}  // namespace
}  // namespace qv::ipc
