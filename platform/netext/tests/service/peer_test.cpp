// Callers of other users: run as root, a child process switches to "nobody" and sends a
// request; the service answers it only when the policy allows that caller, and a refused
// caller reads the one refusal line and then the end of the stream.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "../../src/service/parting_line.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

// Serves as both uid and gid of the child. The refusal record that the test looks for spells the
// same number out as "uid 65534", so the two must change together.
constexpr uid_t kNobody = 65534;

// The values double as exit codes of the child. A child that cannot switch user or connect exits
// with 2, which is kCouldNotAsk, so a broken setup passes for neither an answer nor a refusal.
enum Outcome { kAnswered = 0, kNoAnswer = 1, kCouldNotAsk = 2, kRefused = 3 };

// The child's exit code is the outcome.
int ask_as_nobody(const std::filesystem::path& socket_path, const std::string& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    // The groups and the gid go first, because changing them needs the root rights that setresuid
    // gives up. Setting the real, effective and saved ids together leaves the child no id to
    // return to root with.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(2);
    }
    // MSG_NOSIGNAL turns a send to a closed socket into an error return, so the child still
    // reports an exit code and is not ended by SIGPIPE.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ::_exit(kNoAnswer);
    }
    std::string answer;
    char chunk[256];
    // The search runs over everything read so far, since the wanted text may be split between two
    // chunks. An answered child leaves at once, because the service keeps a served connection open
    // and no end of stream would come.
    for (ssize_t got; (got = ::read(fd, chunk, sizeof(chunk))) > 0;) {
      answer.append(chunk, static_cast<std::size_t>(got));
      if (answer.find(R"("ok":true)") != std::string::npos) ::_exit(kAnswered);
    }
    ::_exit(answer == refusal_line() ? kRefused : kNoAnswer);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which equals no Outcome.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServiceTest, CallersAreCheckedBeforeTheirRequestsAreRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  struct Case {
    std::string name;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<std::filesystem::path> executable;
    bool answered;
  };
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::vector<Case> cases = {
      {"no one allowed", std::nullopt, std::nullopt, std::nullopt, false},
      {"another uid allowed", 1000, std::nullopt, std::nullopt, false},
      {"its uid allowed", kNobody, std::nullopt, std::nullopt, true},
      {"its gid allowed", std::nullopt, kNobody, std::nullopt, true},
      {"another executable required", kNobody, std::nullopt, "/bin/true", false},
      {"its executable required", kNobody, std::nullopt, self, true},
  };
  const std::string request =
      R"({"request":"save_configuration","configuration":{"description":"x"}})"
      "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old service has to be gone before the next one takes the same socket path and state
    // folder.
    service_.reset();
    auto service_options = options();
    service_options.allowed_uid = c.uid;
    service_options.allowed_gid = c.gid;
    service_options.allowed_executable = c.executable;
    start_service(std::move(service_options));
    base::log::Capture log;
    EXPECT_EQ(ask_as_nobody(socket_path(), request), c.answered ? kAnswered : kRefused);
    const auto stored = client_.load_configuration();  // root is always served
    ASSERT_TRUE(stored) << stored.error();
    // A refused request must also have had no effect: the configuration is stored only in the
    // cases that were answered.
    EXPECT_EQ(stored->has_value(), c.answered);
    bool refusal_logged = false;
    for (const auto& record : log.records()) {
      refusal_logged |= record.message.starts_with("refused a caller: uid 65534");
    }
    EXPECT_EQ(refusal_logged, !c.answered);
    // The state folder outlives the restart, so a configuration left here would make the next
    // refused case look served.
    ASSERT_TRUE(client_.remove_configuration());
  }
}

TEST(PartingLine, TheRefusalIsTheAgreedLine) {
  EXPECT_EQ(refusal_line(),
            R"({"error":"this user may not use the VPN service","ok":false,"refused":true})"
            "\n");
}

}  // namespace
}  // namespace qv::netext::testing
