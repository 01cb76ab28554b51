// The real tunnel extension, with few descriptors (RLIMIT_NOFILE lowered for it alone) and in a
// network namespace of its own, against callers that open connections until it runs out.

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv/netext/client.hpp"
#include "qv/world/command.hpp"

namespace qv::tunnel_extension {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Few enough that the service runs out before its cap on callers (64) is reached.
constexpr int kFewDescriptors = 48;
// Enough that the cap is reached first.
constexpr int kManyDescriptors = 512;
constexpr std::size_t kMaxCallers = 64;
constexpr uid_t kNobody = 65534;

class ServiceFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the tunnel extension runs as root";
    std::string pattern = (fs::temp_directory_path() / "qv-flood-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::permissions(root_, fs::perms(0755));  // the socket is reachable by other users
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;  // the flood's own ends
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  void start_service(int descriptors) {
    auto spawned = world::Process::spawn(
        {"unshare", "--net", "prlimit", fmt::format("--nofile={}", descriptors), "--",
         QV_TUNNEL_EXTENSION, "--socket", socket_path().string(), "--state-dir",
         (root_ / "state").string()},
        root_ / "service.log");
    ASSERT_TRUE(spawned) << spawned.error();
    service_ = std::move(*spawned);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket_path()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(answers_within(5s)) << service_->log();
  }

  void TearDown() override {
    // How it ends on SIGTERM is another test's concern; it only has to be running.
    if (service_) {
      EXPECT_TRUE(service_->running()) << service_->log();
    }
    service_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  fs::path socket_path() const { return root_ / "run" / "vpn.sock"; }

  // Whether a good client gets the status within `budget`.
  bool answers_within(std::chrono::milliseconds budget) const {
    auto status = std::async(std::launch::async, [path = socket_path()] {
      return netext::VpnServiceClient(path).status().has_value();
    });
    // A client left waiting ends with the service, when the test stops it.
    return status.wait_for(budget) == std::future_status::ready && status.get();
  }

  // Connections opened without waiting, until the service's queue is full, the test runs out
  // of descriptors or `count` are open.
  std::vector<int> flood(std::size_t count) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof(address.sun_path) - 1);
    std::vector<int> open;
    while (open.size() < count) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        break;
      }
      open.push_back(fd);
    }
    return open;
  }

  std::size_t log_lines_with(std::string_view text) const {
    std::istringstream log(service_->log());
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  fs::path root_;
  std::unique_ptr<world::Process> service_;
};

TEST_F(ServiceFloodTest, FloodUntilOutOfDescriptorsLeavesTheServiceAnswering) {
  ASSERT_NO_FATAL_FAILURE(start_service(kFewDescriptors));
  auto open = flood(3000);
  EXPECT_GT(open.size(), static_cast<std::size_t>(kFewDescriptors));
  std::this_thread::sleep_for(2s);  // the service keeps running into its limit
  ASSERT_TRUE(service_->running()) << service_->log();
  for (const int fd : open) ::close(fd);

  // Answering at all is the point; a loaded machine may take seconds.
  EXPECT_TRUE(answers_within(10s)) << service_->log();
  EXPECT_TRUE(service_->running());
  EXPECT_GE(log_lines_with("accepting a caller: Too many open files"), 1u) << service_->log();
  EXPECT_LE(log_lines_with("accepting a caller"), 2u) << service_->log();
  EXPECT_LE(log_lines_with("qv_netext::service"), 10u) << service_->log();
}

TEST_F(ServiceFloodTest, CallersBeyondTheCapAreClosedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_service(kManyDescriptors));
  auto open = flood(400);
  ASSERT_EQ(open.size(), 400u);
  // Every caller past the cap is turned away at once: its connection closed, or the service's
  // error line waiting for it (the service closes once the caller hangs up).
  // These callers send nothing, so anything to read is that line.
  std::size_t refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (refused < open.size() - kMaxCallers && std::chrono::steady_clock::now() < deadline) {
    refused = 0;
    for (const int fd : open) {
      char byte = 0;
      if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) ++refused;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(refused, open.size() - kMaxCallers);
  for (const int fd : open) ::close(fd);

  // Answering at all is the point; a loaded machine may take seconds.
  EXPECT_TRUE(answers_within(10s)) << service_->log();
  EXPECT_GE(log_lines_with("refused a caller: 64 callers are connected"), 1u) << service_->log();
  EXPECT_LE(log_lines_with("refused a caller"), 2u) << service_->log();
  EXPECT_EQ(log_lines_with("accepting a caller"), 0u) << service_->log();
}

TEST_F(ServiceFloodTest, CallersOfAnotherUserCostOneAcceptEach) {
  ASSERT_NO_FATAL_FAILURE(start_service(kFewDescriptors));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    for (int round = 0; round < 20; ++round) {
      for (const int fd : flood(100)) ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);

  // Answering at all is the point; a loaded machine may take seconds.
  EXPECT_TRUE(answers_within(10s)) << service_->log();
  EXPECT_GE(log_lines_with("refused a caller: uid 65534"), 1u) << service_->log();
  EXPECT_LE(log_lines_with("refused a caller"), 2u) << service_->log();
}

}  // namespace
}  // namespace qv::tunnel_extension
