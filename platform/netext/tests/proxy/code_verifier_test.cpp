/*
 * Tests the text form of code requirements and the verifier that judges a running process by its
 * executable. The requirement tests need no process: text compiles to clauses, which are matched
 * against a path and a digest. The system tests fork a child that becomes a root-owned copy of
 * sleep, name it by pid and start time, ask for its guest code, then check that code while the
 * file changes on disk.
 */
#include "qv/netext/code_verifier.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "qv/netext/process_table.hpp"

namespace qv::netext {
namespace {

namespace fs = std::filesystem;
using Clause = CodeRequirement::Clause;

// As long as a SHA-256 in hex. The compile test passes it in capitals and expects this form back,
// so digests are compared in lowercase.
const std::string kDigest(64, 'a');

TEST(RequirementTest, CompilesClausesJoinedByAndAndRefusesAnythingElse) {
  struct Case {
    std::string text;
    std::optional<std::vector<Clause>> compiled;
  };
  const std::vector<Case> cases = {
      {R"(path "/usr/bin/curl")", {{{Clause::Kind::Path, "/usr/bin/curl"}}}},
      {" path \"/opt/a b\"\nand sha256 \"" + std::string(64, 'A') + "\" ",
       {{{Clause::Kind::Path, "/opt/a b"}, {Clause::Kind::Sha256, kDigest}}}},
      {"", std::nullopt},
      {R"(path "relative")", std::nullopt},
      {R"(path "/a" or path "/b")", std::nullopt},
      {R"(path "/a" and)", std::nullopt},
      {R"(path "/a)", std::nullopt},
      {R"(path "/a\"b")", std::nullopt},
      {R"(sha256 "abc")", std::nullopt},
      {R"(identifier "com.example" and anchor apple)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto compiled = compile_requirement(c.text);
    if (c.compiled) {
      ASSERT_TRUE(compiled.has_value()) << c.text << ": " << compiled.error();
      EXPECT_EQ(compiled->clauses, *c.compiled) << c.text;
    } else {
      EXPECT_FALSE(compiled.has_value()) << c.text;
    }
  }
}

TEST(RequirementTest, EveryClauseMustHold) {
  const auto requirement = compile_requirement("path \"/bin/x\" and sha256 \"" + kDigest + "\"");
  ASSERT_TRUE(requirement.has_value());
  EXPECT_TRUE(requirement_holds(*requirement, "/bin/x", kDigest));
  EXPECT_FALSE(requirement_holds(*requirement, "/bin/y", kDigest));
  EXPECT_FALSE(requirement_holds(*requirement, "/bin/x", std::string(64, 'b')));
}

// A root-owned copy of sleep(1) in a folder of its own, run as a child process.
class SystemVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves folder_ empty and pid_ at -1, so TearDown, which gtest still runs, has
    // nothing to undo.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the checks want root-owned files";
    char pattern[] = "/tmp/qv-verifier-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // mkdtemp makes the folder 0700; this lets others read it while only its owner can write.
    fs::permissions(folder_, fs::perms(0755));
    executable_ = folder_ / "sleeper";
    fs::copy_file("/bin/sleep", executable_);
    fs::permissions(executable_, fs::perms(0755));
  }
  void TearDown() override {
    stop();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // Starts the copy for 60 seconds and gives its token. If the exec fails, the child leaves
  // through _exit, so it never runs on into the tests as a second copy of this process.
  AuditToken run() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(executable_.c_str(), "sleeper", "60", nullptr);
      ::_exit(127);
    }
    // The token names the run once the child has become the copy.
    for (int i = 0; i < 500; ++i) {
      // Until the exec is done the child still shows the test program as its executable. The wait
      // ends after 500 tries of 10 ms, about five seconds, even without a match.
      if (process_executable(pid_) == executable_.string()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return AuditToken{pid_, process_start_time(pid_).value_or(0)};
  }
  // Kills and reaps the child. The guard makes a second call harmless, as when TearDown follows a
  // test that stopped it: kill with pid -1 would signal every process that root may signal.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::shared_ptr<CodeVerifier> verifier_ = system_code_verifier();
  fs::path folder_;
  fs::path executable_;
  pid_t pid_ = -1;
};

TEST_F(SystemVerifierTest, ARootOwnedExecutablePassesAndItsDigestAndPathAreChecked) {
  const auto token = run();
  auto code = verifier_->guest(token);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->executable, executable_.string());
  EXPECT_TRUE(verifier_->checkValidity(*code, nullptr));

  // A well-formed digest that is not the copy's, so it compiles and then does not hold.
  const auto other = compile_requirement("sha256 \"" + kDigest + "\"");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(verifier_->checkValidity(*code, &*other));
  const auto by_path = compile_requirement("path \"" + executable_.string() + "\"");
  ASSERT_TRUE(by_path.has_value());
  EXPECT_TRUE(verifier_->checkValidity(*code, &*by_path));
  EXPECT_EQ(verifier_->teamIdentifier(*code), std::nullopt);
}

TEST_F(SystemVerifierTest, AWritableOrDeletedExecutableFails) {
  const auto token = run();
  auto code = verifier_->guest(token);
  ASSERT_TRUE(code.has_value());
  fs::permissions(executable_, fs::perms(0775));
  EXPECT_FALSE(verifier_->checkValidity(*code, nullptr));
  // With the group's write bit gone the same code passes again, so the verdict follows the file's
  // present state and is not remembered.
  fs::permissions(executable_, fs::perms(0755));
  EXPECT_TRUE(verifier_->checkValidity(*code, nullptr));
  fs::remove(executable_);
  // The child runs on after its file is removed, so it still has guest code; only the validity
  // check fails.
  code = verifier_->guest(token);
  ASSERT_TRUE(code.has_value());
  EXPECT_FALSE(verifier_->checkValidity(*code, nullptr));
}

TEST_F(SystemVerifierTest, AnExitedProcessOrAnotherRunOfItsPidHasNoCode) {
  const auto token = run();
  // One tick off the start time stands for another process that was given the same pid.
  EXPECT_FALSE(verifier_->guest(AuditToken{token.pid, token.start_time + 1}).has_value());
  stop();
  EXPECT_FALSE(verifier_->guest(token).has_value());
}

TEST(SystemVerifierTeamTest, TheTeamIsThePackageThatShipsTheExecutable) {
  const auto verifier = system_code_verifier();
  // Any process will do: the team comes from the path alone.
  const GuestCode code{AuditToken{::getpid(), 0}, "/bin/sleep"};
  if (!fs::exists("/var/lib/dpkg/info/coreutils.list")) GTEST_SKIP() << "no dpkg here";
  EXPECT_EQ(verifier->teamIdentifier(code), "coreutils");
  EXPECT_EQ(verifier->teamIdentifier({code.token, "/nowhere/at/all"}), std::nullopt);
}

}  // namespace
}  // namespace qv::netext
