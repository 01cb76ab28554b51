#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "qv/netext/browser_interception.hpp"
#include "qv/netext/process_table.hpp"

namespace qv::netext {
namespace {

namespace fs = std::filesystem;

TEST(AuditTokenFromBytes, ReadsWhatBytesWroteAndNothingElse) {
  const AuditToken token{0x12345678, 0x0102030405060708ull};
  EXPECT_EQ(audit_token_from_bytes(token.bytes()), token);
  EXPECT_EQ(audit_token_from_bytes({1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}), (AuditToken{1, 2}));
  for (const std::size_t size : {0u, 11u, 13u, 16u}) {
    EXPECT_FALSE(audit_token_from_bytes(std::vector<std::uint8_t>(size, 1))) << size;
  }
}

// Copies of sleep in a folder of their own, and the processes started from them.
class BrowserExecutablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the executables must be root's";
    folder_ = fs::temp_directory_path() / ("qv-browser-exe-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }

  void TearDown() override {
    for (const pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path copy(const std::string& name, fs::perms mode) {
    const auto path = folder_ / name;
    fs::copy_file("/usr/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, mode);
    return path;
  }

  // A process running the file, once it runs it.
  AuditToken start(const fs::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), path.c_str(), "60", nullptr);
      ::_exit(127);
    }
    children_.push_back(pid);
    for (int i = 0; i < 200 && process_executable(pid) != path.native(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return AuditToken{pid, process_start_time(pid).value_or(0)};
  }

  static constexpr auto kPlain = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;

  fs::path folder_;
  std::vector<pid_t> children_;
};

TEST_F(BrowserExecutablesTest, OnlyAConfiguredRootFileThatOthersCannotWrite) {
  const auto browser = copy("browser", kPlain);
  const auto other = copy("other", kPlain);
  const auto group_writable = copy("loose", kPlain | fs::perms::group_write);
  const auto others_writable = copy("open", kPlain | fs::perms::others_write);
  const BrowserExecutables executables(
      {{browser, "com.apple.safari"}, {group_writable, "loose"}, {others_writable, "open"}});
  const auto token = start(browser);
  EXPECT_EQ(executables.identify(token), "com.apple.safari");
  // Another run of the same pid, or a start time that is not its own.
  EXPECT_FALSE(executables.identify({token.pid, token.start_time + 1}));
  EXPECT_FALSE(executables.identify({0, 0}));
  // The same bytes in another file.
  EXPECT_FALSE(executables.identify(start(other)));
  EXPECT_FALSE(executables.identify(start(group_writable)));
  EXPECT_FALSE(executables.identify(start(others_writable)));
  // A process of ours, not in the list.
  EXPECT_FALSE(executables.identify({::getpid(), process_start_time(::getpid()).value_or(0)}));
}

TEST_F(BrowserExecutablesTest, AReplacedFileIsAnotherFileButARunKeepsItsAnswer) {
  const auto browser = copy("browser", kPlain);
  const BrowserExecutables cached({{browser, "com.apple.safari"}});
  const auto token = start(browser);
  ASSERT_EQ(cached.identify(token), "com.apple.safari");
  // An update puts a new file in place; the running process still runs the old one.
  const auto update = copy("update", kPlain);
  fs::rename(update, browser);
  EXPECT_EQ(cached.identify(token), "com.apple.safari");
  const BrowserExecutables fresh({{browser, "com.apple.safari"}});
  EXPECT_FALSE(fresh.identify(token));
  EXPECT_EQ(fresh.identify(start(browser)), "com.apple.safari");
  // An ended process is never answered from the cache.
  ::kill(token.pid, SIGKILL);
  ::waitpid(token.pid, nullptr, 0);
  std::erase(children_, token.pid);
  EXPECT_FALSE(cached.identify(token));
}

}  // namespace
}  // namespace qv::netext
