// The peer policy against real callers: forked children with ids of their own connect to a
// socket, and the policy is checked on the accepted end.

#include "qv/xpc/peer_policy.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "peer_test_support.hpp"

namespace qv::xpc::testing {
namespace {

// Holds one listening socket that callers with different ids connect to. check() runs check_peer
// in a thread on the accepted end while the caller, a forked child or this process, keeps its own
// end open.
class PeerPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    // mkdtemp makes the folder for its owner alone; it is opened up below because callers under
    // other ids must reach the socket in it.
    char folder[] = "/tmp/qv-xpc-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    ::chmod(folder, 0777);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = folder_ / "s";
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    address_ = address;
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listening_, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)), 0);
    ::chmod(path.c_str(), 0666);
    ASSERT_EQ(::listen(listening_, 8), 0);
  }

  void TearDown() override {
    // Still -1 if SetUp skipped, as TearDown runs in that case too.
    if (listening_ >= 0) ::close(listening_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Connects as `who` (or as this process when nothing is given) and checks the accepted end.
  Result<void, std::string> check(const std::optional<Identity>& who, const PeerPolicy& policy) {
    // Stays in place if accept fails, so a peer that was never checked does not pass for an
    // allowed one.
    Result<void, std::string> result = unexpected(std::string("not accepted"));
    // Accepting needs a thread of its own: run_as returns when the child has exited, and the child
    // exits when the accepted end is closed.
    std::thread acceptor([&] {
      const int accepted = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) return;
      result = check_peer(accepted, policy);
      ::close(accepted);
    });
    // Reading until the end of the stream keeps the caller alive while it is checked. A child that
    // left right after connecting could be gone before /proc/<pid>/exe is looked at, and the
    // program test would fail by timing.
    const auto connect_and_wait = [this] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)) != 0) return 1;
      char byte;
      while (::read(fd, &byte, 1) > 0) {
      }
      ::close(fd);
      return 0;
    };
    int connected = 0;
    if (who) {
      connected = run_as(*who, connect_and_wait);
    } else {
      // This process connects; the acceptor closes its end once checked.
      connected = connect_and_wait();
    }
    // `result` is written by the thread, so it may be read only after the join.
    acceptor.join();
    EXPECT_EQ(connected, 0);
    return result;
  }

  std::filesystem::path folder_;
  sockaddr_un address_{};
  int listening_ = -1;
};

TEST_F(PeerPolicyTest, IdentityAndProgramChecks) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const Identity member{};
  // The primary group is the wrong one, so just the supplementary list can let this caller in.
  const Identity supplementary{.gid = kOtherGroup, .groups = {kProductGroup}};
  const Identity stranger{.gid = kOtherGroup};
  struct Case {
    const char* name;
    std::optional<Identity> who;  // nothing: this process, as root
    PeerPolicy policy;
    bool allowed;
  };
  // An empty policy admits root and spares it the program test; the root cases switch these two
  // defaults off one at a time. A forked child that does not exec still runs this test's
  // executable, which is why `self` matches for members. The installed case also needs the test
  // binary to belong to root and be closed to writing by group and others.
  const std::vector<Case> cases = {
      {"no one but root", member, {}, false},
      {"root", std::nullopt, {}, true},
      {"root not allowed", std::nullopt, {.allow_root = false}, false},
      {"its uid", member, {.allowed_uid = kUser}, true},
      {"another uid", member, {.allowed_uid = kUser + 1}, false},
      {"its primary group", member, {.allowed_gid = kProductGroup}, true},
      {"its supplementary group", supplementary, {.allowed_gid = kProductGroup}, true},
      {"not in the group", stranger, {.allowed_gid = kProductGroup}, false},
      {"another program", member, {.allowed_gid = kProductGroup, .programs = {"/bin/true"}}, false},
      {"its program",
       member,
       {.allowed_gid = kProductGroup, .programs = {"/bin/true", self}},
       true},
      {"its program installed",
       member,
       {.allowed_gid = kProductGroup, .programs = {self}, .installed_programs_only = true},
       true},
      {"root spared the program", std::nullopt, {.programs = {"/bin/true"}}, true},
      {"root runs another program",
       std::nullopt,
       {.programs = {"/bin/true"}, .root_runs_anything = false},
       false},
      {"root runs its program",
       std::nullopt,
       {.programs = {self}, .root_runs_anything = false},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check(c.who, c.policy);
    EXPECT_EQ(result.has_value(), c.allowed) << (result ? "" : result.error());
    // Both refusals, by identity and by program, start with the uid, so one prefix serves for each
    // case. Root's refusals are left to the check above.
    if (!result && c.who) {
      EXPECT_TRUE(result.error().starts_with(fmt::format("refused a caller: uid {}", c.who->uid)))
          << result.error();
    }
  }
}

TEST(InstalledProgram, OnlyRootWritableFilesOwnedByRootCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files";
  char folder[] = "/tmp/qv-xpc-installed-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::filesystem::path program = std::filesystem::path(folder) / "program";
  // Copying through the link gives a real file whose owner and mode can be changed without
  // touching the running test.
  std::filesystem::copy_file("/proc/self/exe", program);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool installed;
  };
  // The write bits for group and others are 0020 and 0002: 0755 has neither, 0775 has the first
  // and 0757 the second. The last case has a good mode but the wrong owner.
  const std::vector<Case> cases = {
      {"root's, 0755", 0755, 0, true},
      {"group may write", 0775, 0, false},
      {"others may write", 0757, 0, false},
      {"a user's", 0755, kUser, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owner and mode are both set again for each case, so none depends on what the one before
    // left.
    ASSERT_EQ(::chown(program.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(program.c_str(), c.mode), 0);
    EXPECT_EQ(check_installed(program).has_value(), c.installed);
  }
  // A file that cannot be read at all is an error as well, not a pass.
  EXPECT_FALSE(check_installed(std::filesystem::path(folder) / "missing"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qv::xpc::testing
