// The service's callers at once: one too many gets an error line and the close, and a caller
// that hangs up while its provider message is pending frees its place at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "../../src/service/line_socket.hpp"
#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

constexpr std::size_t kCallerLimit = 64;

struct Line {
  int fd = -1;
  std::string buffered;
};

// A connection whose status request was answered: the service counts it as a caller.
Line served_caller(const std::filesystem::path& socket_path) {
  Line caller;
  auto fd = wire::connect_unix(socket_path);
  EXPECT_TRUE(fd) << fd.error();
  if (!fd) return caller;
  caller.fd = *fd;
  EXPECT_TRUE(wire::write_all(caller.fd, "{\"request\":\"status\"}\n"));
  auto answer = wire::read_line(caller.fd, caller.buffered);
  EXPECT_TRUE(answer) << answer.error();
  return caller;
}

// Whether a new caller is served within a generous bound (closes are noticed asynchronously).
bool served_in_time(VpnServiceClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!client.status()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(ServiceTest, OneCallerTooManyGetsAnErrorLineAndTheClose) {
  std::vector<Line> callers;
  for (std::size_t i = 0; i < kCallerLimit; ++i) callers.push_back(served_caller(socket_path()));

  auto extra = wire::connect_unix(socket_path());
  ASSERT_TRUE(extra) << extra.error();
  ASSERT_TRUE(wire::write_all(*extra, "{\"request\":\"status\"}\n"));
  std::string buffered;
  auto line = wire::read_line(*extra, buffered);
  ASSERT_TRUE(line) << line.error();
  const auto answer = nlohmann::json::parse(*line);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "the VPN service is busy: 64 callers are connected");
  EXPECT_FALSE(answer.contains("refused"));
  EXPECT_FALSE(wire::read_line(*extra, buffered));  // then the end of the stream
  ::close(*extra);

  ::close(callers.back().fd);
  callers.pop_back();
  EXPECT_TRUE(served_in_time(client_));
  for (const auto& caller : callers) ::close(caller.fd);
}

TEST_F(ServiceTest, ACallerHangingUpWhileItsMessageIsPendingIsDropped) {
  auto follower = connect();
  // The provider keeps every completion and answers none until the end of the test.
  std::mutex mutex;
  std::vector<MessageCompletion> held;
  probe_->set_on_message([&](std::vector<std::uint8_t>, std::optional<MessageCompletion> done) {
    std::lock_guard lock(mutex);
    if (done) held.push_back(std::move(*done));
  });
  follower.reset();  // every place for the callers below

  for (std::size_t i = 0; i < kCallerLimit; ++i) {
    auto fd = wire::connect_unix(socket_path());
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_TRUE(wire::write_all(*fd, "{\"request\":\"send_message\",\"data\":\"AQI=\"}\n"));
    ::close(*fd);
  }
  probe_->wait_for_calls(probe_->calls().size() + kCallerLimit);
  // Had the hung-up callers been kept until their replies, none would be served now.
  EXPECT_TRUE(served_in_time(client_));

  // The late replies find their callers gone and change nothing.
  std::vector<MessageCompletion> late;
  {
    std::lock_guard lock(mutex);
    late = std::move(held);
  }
  EXPECT_EQ(late.size(), kCallerLimit);
  for (auto& completion : late) completion(std::vector<std::uint8_t>{7});
  EXPECT_TRUE(client_.status());
}

TEST_F(ServiceTest, ARequestSentAheadWhileAMessageIsPendingIsAnsweredAfterTheReply) {
  connect();
  MessageCompletion kept;
  std::mutex mutex;
  probe_->set_on_message([&](std::vector<std::uint8_t>, std::optional<MessageCompletion> done) {
    std::lock_guard lock(mutex);
    if (done) kept = std::move(*done);
  });
  auto fd = wire::connect_unix(socket_path());
  ASSERT_TRUE(fd) << fd.error();
  const std::size_t calls = probe_->calls().size();
  ASSERT_TRUE(wire::write_all(*fd, "{\"request\":\"send_message\",\"data\":\"AQI=\"}\n"));
  probe_->wait_for_calls(calls + 1);
  ASSERT_TRUE(wire::write_all(*fd, "{\"request\":\"status\"}\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the service see it early
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(kept);
    kept(std::vector<std::uint8_t>{1});
  }
  std::string buffered;
  auto reply = wire::read_line(*fd, buffered);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(nlohmann::json::parse(*reply)["reply"], "AQ==");
  auto status = wire::read_line(*fd, buffered);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(nlohmann::json::parse(*status)["status"], "connected");
  ::close(*fd);
}

}  // namespace
}  // namespace qv::netext::testing
