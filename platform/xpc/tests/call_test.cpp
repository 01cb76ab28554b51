// Calls over a real socket: the listener of this process, callers from this process and from
// the test caller program run as another user, from its installed place or from a copy.

#include "qv/xpc/call.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "log_capture.hpp"
#include "peer_test_support.hpp"
#include "qv/base/log.hpp"
#include "qv/xpc/listener.hpp"

namespace qv::xpc::testing {
namespace {

using namespace std::chrono_literals;

// Replies that the test holds back until it lets them go.
class HeldReplies {
 public:
  void keep(Listener::Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
    arrived_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so replies that came earlier count. The
    // result is false if 30 s pass with fewer than `count` held.
    return arrived_.wait_for(lock, 30s, [&] { return replies_.size() >= count; });
  }
  void release_all(const std::string& body) {
    std::vector<Listener::Reply> replies;
    {
      // The replies are taken out under the lock but called after it is released, so a reply that
      // leads to another keep() cannot deadlock, and none is called twice.
      std::lock_guard lock(mutex_);
      replies.swap(replies_);
    }
    for (auto& reply : replies) reply(body);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Listener::Reply> replies_;
};

// Serves and calls from one process, which must be root so that run_as can take on other ids. Each
// test gets a folder of its own, and handled_ tells whether a call reached the handler at all.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve other users";
    char folder[] = "/tmp/qv-xpc-call-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    ::chmod(folder, 0755);
    // The folder "run" is not made here: opening the listener has to create it, and the first test
    // checks its mode.
    socket_ = folder_ / "run" / "service.sock";
  }

  void TearDown() override {
    // The listener goes first because its handler uses held_ and handled_ through `this`.
    listener_.reset();
    // TearDown also runs after SetUp has skipped, when there is no folder yet.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Echoes the body with the kind in front; kind 9 holds the reply back, kind 0 answers null.
  void listen(std::optional<PeerPolicy> callers, std::chrono::milliseconds read_timeout = 15000ms) {
    auto opened = Listener::open(
        {.socket_path = socket_, .callers = std::move(callers), .read_timeout = read_timeout},
        [this](std::uint8_t kind, std::string body, Listener::Reply reply) {
          // Counted before the kind is looked at, so held and null replies count as handled too.
          ++handled_;
          if (kind == 9) return held_.keep(std::move(reply));
          if (kind == 0) return reply(std::nullopt);
          reply(fmt::format("{}:{}", kind, body));
        });
    ASSERT_TRUE(opened) << opened.error();
    listener_ = std::move(*opened);
  }

  // The service these calls expect is this very test program. It runs as root, so
  // root_runs_anything must be off or the program test would be passed over.
  CallOptions options(std::chrono::milliseconds timeout = 30000ms) const {
    return {.socket_path = socket_,
            .service = {.programs = {self_}, .root_runs_anything = false},
            .timeout = timeout};
  }

  // The test caller program, run as `who` from `program`: its exit status and output.
  std::pair<int, std::string> call_as(const Identity& who, const std::filesystem::path& program) {
    const auto output = folder_ / "output";
    std::filesystem::remove(output);
    // The child opens this file after giving up root, so others need write access; the fchmod sets
    // the mode again because the umask may have cut the one given to open.
    const int made = ::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ::fchmod(made, 0666);
    ::close(made);
    const int status = run_as(who, [&] {
      const int fd = ::open(output.c_str(), O_WRONLY);
      // 101 and 102 stand apart from the caller's own statuses 0 to 3 and from the 100 that run_as
      // gives when the ids cannot be set.
      if (fd < 0) return 101;
      ::dup2(fd, 1);
      ::execl(program.c_str(), program.c_str(), socket_.c_str(), self_.c_str(), "1", "{}", "30000",
              nullptr);
      // Reached when execl failed, since a successful one does not return.
      return 102;
    });
    std::string text;
    if (FILE* file = std::fopen(output.c_str(), "r")) {
      char buffer[256];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
        text.append(buffer, got);
      }
      std::fclose(file);
    }
    return {status, text};
  }

  std::filesystem::path folder_;
  std::filesystem::path socket_;
  // Resolved to a real path in this process: passed on as /proc/self/exe, it would name the caller
  // program once that one runs.
  std::filesystem::path self_ = std::filesystem::read_symlink("/proc/self/exe");
  std::unique_ptr<Listener> listener_;
  HeldReplies held_;
  // Atomic because the handler runs while the test's thread is blocked in call().
  std::atomic<int> handled_ = 0;
};

TEST_F(CallTest, RepliesCarryBodiesOrNull) {
  listen(PeerPolicy{});
  struct Case {
    std::uint8_t kind;
    std::string body;
    std::optional<std::string> reply;
  };
  // The last body is two bytes short of kMaxBody, so that the reply, with "1:" in front, is
  // exactly kMaxBody long: the limit itself must pass.
  const std::vector<Case> cases = {
      {1, R"({"settings":{}})", R"(1:{"settings":{}})"},
      {2, "", "2:"},
      {0, "{}", std::nullopt},
      {1, std::string(kMaxBody - 2, 'x'), "1:" + std::string(kMaxBody - 2, 'x')},
  };
  for (const auto& c : cases) {
    const auto reply = call(options(), c.kind, c.body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, c.reply);
  }
  struct stat info {};
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  // Other users need write permission on the socket file to connect, and search permission on its
  // folder to reach it.
  EXPECT_EQ(info.st_mode & 0777, 0666);
  ASSERT_EQ(::stat(socket_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755);
}

TEST_F(CallTest, CallersAreCheckedBeforeTheyAreRead) {
  // A caller must meet both halves: the product group and an installed copy of the test caller.
  // The cases below break one half at a time.
  const PeerPolicy product{.allowed_gid = kProductGroup,
                           .programs = {QV_XPC_TEST_CALLER},
                           .installed_programs_only = true};
  listen(product);
  // A copy of the caller in a folder the user may write is not the installed program.
  const auto writable = folder_ / "writable";
  std::filesystem::create_directory(writable);
  ASSERT_EQ(::chown(writable.c_str(), kUser, kProductGroup), 0);
  const auto copy = writable / "caller";
  std::filesystem::copy_file(QV_XPC_TEST_CALLER, copy);
  // Made by root, the copy would belong to root; handing it to the user makes it fail the
  // ownership test. As a file of its own it also has another inode than the listed program.
  ASSERT_EQ(::chown(copy.c_str(), kUser, kProductGroup), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  struct Case {
    const char* name;
    Identity who;
    std::filesystem::path program;
    int status;
  };
  // An empty Identity is kUser in kProductGroup. Status 1 is the caller's own report that its call
  // failed, so it did start and was turned away by the service.
  const std::vector<Case> cases = {
      {"a member running the installed caller", {}, QV_XPC_TEST_CALLER, 0},
      {"a member running a copy", {}, copy, 1},
      {"a stranger running the installed caller", {.gid = kOtherGroup}, QV_XPC_TEST_CALLER, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that a refusal logged in an earlier one is not found
    // again.
    base::log::Capture log;
    const int before = handled_;
    const auto [status, output] = call_as(c.who, c.program);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(handled_ - before, c.status == 0 ? 1 : 0);
    if (c.status == 0) {
      EXPECT_EQ(output, "1:{}");
    }
    bool refusal_logged = false;
    for (const auto& record : log.records()) {
      // 47101 is kUser. Both refusal texts of check_peer begin this way, whether the group or the
      // program was wrong.
      refusal_logged |= record.message.starts_with("refused a caller: uid 47101");
    }
    EXPECT_EQ(refusal_logged, c.status != 0);
  }
}

TEST_F(CallTest, WithoutACallerPolicyEveryoneIsRefused) {
  // No policy is not the same as an empty one: PeerPolicy{} still admits root, as the other tests
  // rely on, while here even this root process is refused.
  listen(std::nullopt);
  const auto reply = call(options(), 1, "{}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the service closed without a reply");
  EXPECT_EQ(handled_, 0);
}

TEST_F(CallTest, AServiceOtherThanTheTrustedProgramGetsNothing) {
  listen(PeerPolicy{});
  auto untrusted = options();
  // The test program is not /bin/true, so here it is the client that turns the service down.
  untrusted.service.programs = {"/bin/true"};
  const auto reply = call(untrusted, 1, "{}");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("the service is not trusted")) << reply.error();
  // Nothing was sent: the listener's read of the call times out unseen.
  EXPECT_EQ(handled_, 0);
}

TEST_F(CallTest, AClientTimesOutAndALateReplyIsIgnored) {
  listen(PeerPolicy{});
  const auto started = std::chrono::steady_clock::now();
  // Kind 9 parks the reply in held_, so nothing can arrive within the 300 ms.
  const auto reply = call(options(300ms), 9, "{}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no reply within the time-out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // Waits until the handler has stored the reply; otherwise release_all could find nothing to send
  // and the late reply would go untested.
  ASSERT_TRUE(held_.wait_for(1));
  held_.release_all("late");
  // The listener goes on serving.
  const auto next = call(options(), 1, "again");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "1:again");
}

TEST_F(CallTest, AServiceThatNeverAcceptsTimesTheClientOut) {
  // A socket that listens with the shortest backlog and never accepts: once the backlog is
  // full, connecting waits, and no longer than the call's time-out.
  std::filesystem::create_directories(socket_.parent_path());
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // On Linux a backlog of 0 still queues one connection. The first call can thus connect and then
  // waits for a reply; it is never accepted, so the later calls find the queue full and wait in
  // connecting.
  ASSERT_EQ(::listen(listening, 0), 0);
  auto untrusting = options(200ms);
  untrusting.service = PeerPolicy{};
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(call(untrusting, 1, "{}"));
  ::close(listening);
}

TEST_F(CallTest, MalformedOrSilentCallersAreClosedUnserved) {
  // The short read time-out is what ends the callers that send half a header or nothing; with the
  // default each would hold the test for 15 s.
  listen(PeerPolicy{}, 200ms);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
  // The first length is one byte over the limit. The second string is given its size because its
  // zero byte would otherwise end it after one character.
  const std::vector<std::string> sends = {
      // A length over 1 MiB, a header cut short, nothing at all.
      frame_header(1, kMaxBody + 1) + "{}",
      std::string("\x01\x00", 2),
      "",
  };
  for (const auto& bytes : sends) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    char byte;
    // Blocks until the listener closes its end: 0 is an orderly close, -1 a reset, as happens when
    // sent bytes were left unread.
    EXPECT_LE(::read(fd, &byte, 1), 0);  // closed (or reset) without a reply byte
    ::close(fd);
  }
  // A cut or oversized call must not reach the handler even in part.
  EXPECT_EQ(handled_, 0);
}

}  // namespace
}  // namespace qv::xpc::testing
