/*
 * Runs a first instance on a socket in a temporary folder and lets further starts talk to it.
 * forward goes through DeepLinks::start as a later instance would, while send_raw writes bytes
 * straight to the socket. The callback stores each list in heard_, and wait_for waits for the
 * expected number. Tests of dropped input end with a valid link: connections are served in order,
 * so its arrival shows that the earlier ones are done.
 */
#include "qv/webview/deep_links.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace qv::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

class DeepLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("qv-deep-links-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    path_ = folder_ / "desktop-app.sock";
    // The callback runs on the serving thread, so heard_ is touched under mutex_.
    auto started = DeepLinks::start(path_, {}, [this](std::vector<std::string> links) {
      std::lock_guard lock(mutex_);
      heard_.push_back(std::move(links));
      changed_.notify_all();
    });
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DeepLinks>>(*started));
    first_ = std::move(std::get<std::unique_ptr<DeepLinks>>(*started));
  }

  void TearDown() override {
    // Joins the serving thread before the folder and the members its callback uses go away.
    first_.reset();
    fs::remove_all(folder_);
  }

  bool forward(const std::vector<std::string>& links) {
    auto started = DeepLinks::start(path_, links, nullptr);
    return started && std::holds_alternative<DeepLinks::Forwarded>(*started);
  }

  std::vector<std::vector<std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Returns whatever came after 5 s at most, so a failed test shows the lists that did arrive.
    changed_.wait_for(lock, 5s, [&] { return heard_.size() >= count; });
    return heard_;
  }

  // Connects and writes `text` with system calls only, as another user after fork.
  static int send_raw(const fs::path& path, const char* text) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte stays zero from the initialization, so the copied path is terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    const auto length = static_cast<ssize_t>(std::strlen(text));
    const bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
    ::close(fd);
    return written ? 0 : 2;
  }

  fs::path folder_;
  fs::path path_;
  std::unique_ptr<DeepLinks> first_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> heard_;
};

TEST_F(DeepLinksTest, LaterStartsForwardTheirLinksOrAReopen) {
  ASSERT_TRUE(forward({"vpnapp://auth/app?token=x"}));
  ASSERT_TRUE(forward({}));
  EXPECT_THAT(wait_for(2),
              ElementsAre(ElementsAre("vpnapp://auth/app?token=x"), ::testing::IsEmpty()));
}

TEST_F(DeepLinksTest, MalformedLinesAreDropped) {
  // In turn: not JSON, not an array, an array with a non-string, and no line feed before the
  // close.
  for (const char* line : {"not json\n", "{\"a\":1}\n", "[1]\n", "[\"no line feed\"]"}) {
    EXPECT_EQ(send_raw(path_, line), 0) << line;
  }
  ASSERT_TRUE(forward({"vpnapp://after"}));
  EXPECT_THAT(wait_for(1), ElementsAre(ElementsAre("vpnapp://after")));
}

TEST_F(DeepLinksTest, AnotherUserIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ::chmod(folder_.c_str(), 0755);  // let the other user reach the socket file itself
  const pid_t child = ::fork();
  // The child leaves by _exit, so the test program's exit handlers do not run in it.
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(send_raw(path_, "[\"vpnapp://forged\"]\n"));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 3 means the user change failed and nothing was tested; any other code is accepted, as what
  // counts is what the first instance heard.
  EXPECT_NE(WEXITSTATUS(status), 3);
  ASSERT_TRUE(forward({"vpnapp://mine"}));
  EXPECT_THAT(wait_for(1), ElementsAre(ElementsAre("vpnapp://mine")));
}

TEST(DeepLinkSocketPath, RuntimeFolderFirst) {
  const auto folder = fs::temp_directory_path() / ("qv-runtime-" + std::to_string(::getpid()));
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  auto path = deep_link_socket_path();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, folder / "quorvel" / "desktop-app.sock");
  // owner_all is the 0700 set by deep_link_socket_path.
  EXPECT_EQ(fs::status(folder / "quorvel").permissions(), fs::perms::owner_all);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qv::webview
