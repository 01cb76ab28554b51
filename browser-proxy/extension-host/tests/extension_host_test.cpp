// The extension host as the browser runs it: a real process fed native-messaging frames on its
// standard input, over a group folder that a stand-in provider process watches.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "qv/browser_core/shared_store.hpp"
#include "qv/json/codec.hpp"

namespace qv::browser_core::testing {
namespace {

using namespace std::chrono_literals;
using Json = json::Json;

// A child process with pipes on its standard input and output.
class Process {
 public:
  // Takes the arguments by value, because execv needs pointers to writable strings that live until
  // the child has replaced itself. When a pipe cannot be made, the members keep their -1 and the
  // destructor has nothing to close or kill.
  explicit Process(std::vector<std::string> args) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps these ends out of programs started later. Otherwise a second child would
    // hold the first one's input open, and close_input would not give the first an end of input.
    // The copies dup2 makes on 0 and 1 do not carry the flag, so they survive execv.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Input is closed first, then a child that wait() has not reaped is killed and reaped, so a
  // failed test leaves no process behind. Once exit_status_ is set the pid may belong to another
  // process and must not be signalled.
  ~Process() {
    close_input();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Loops because a pipe may take only part of the bytes. An error is not reported here; the test
  // notices it by the missing answer.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::write(to_, bytes.data(), bytes.size());
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // The child sees the end of its input. Setting -1 makes a second call, such as the destructor's,
  // harmless.
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // Exactly `size` bytes, or fewer when the output ends or 30 s pass.
  std::string read(std::size_t size) {
    std::string got;
    while (got.size() < size) {
      pollfd ready{from_, POLLIN, 0};
      // The limit applies to each wait for more bytes, not to the whole call. A hang-up also wakes
      // poll, and the read below then returns 0 and ends the loop.
      if (::poll(&ready, 1, 30'000) <= 0) break;
      char buffer[4096];
      // Never asks for more than is still wanted: nothing is buffered between calls, so surplus
      // bytes of a next frame would be lost.
      const ssize_t n = ::read(from_, buffer, std::min(sizeof(buffer), size - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads byte by byte so that nothing after the newline is consumed. If the output ends or
  // stalls, the part read so far is returned.
  std::string read_line() {
    std::string line;
    for (std::string c; (c = read(1)).size() == 1 && c != "\n";) line += c;
    return line;
  }
  // The exit status once the process ended (waiting up to 30 s), -1 if it did not end.
  int wait() {
    // 3000 rounds of 10 ms make the 30 s. A status already stored skips the loop, since a reaped
    // child cannot be waited for again.
    for (int i = 0; i < 3000 && !exit_status_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal is told apart from an ordinary exit as a shell does it: SIGKILL (9)
        // gives 137.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return exit_status_.value_or(-1);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::optional<int> exit_status_;
};

// Builds the frame independently of the host's own code: "{}" becomes the 4-byte length 2 in host
// byte order, then the two characters.
std::string frame(std::string_view message) {
  const auto length = static_cast<std::uint32_t>(message.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out.append(message);
}

// Gives each test its own group folder. The processes are locals of the test body, so they are
// gone before TearDown removes the folder they work in.
class ExtensionHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char folder[] = "/tmp/qv-extension-host-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    group_ = folder;
  }
  void TearDown() override { std::filesystem::remove_all(group_); }

  std::unique_ptr<Process> start_host(const std::string& open_app = "") {
    std::vector<std::string> args = {QV_EXTENSION_HOST, "--group-dir", group_.string()};
    if (!open_app.empty()) args.insert(args.end(), {"--open-app-command", open_app});
    // Comes last, as an argument without a leading "--", which the host has to skip.
    args.push_back("chrome-extension://abcdefghijklmnop/");
    return std::make_unique<Process>(args);
  }

  // Starts the stand-in provider and waits until it observes.
  std::unique_ptr<Process> start_provider() {
    auto provider =
        std::make_unique<Process>(std::vector<std::string>{QV_STAND_IN_PROVIDER, group_.string()});
    // Blocks until the provider has printed its line; a command sent earlier could find no
    // provider at work.
    EXPECT_EQ(provider->read_line(), "ready");
    return provider;
  }

  // Sends one message and reads its one answer, so messages and answers stay in step. Without a
  // full header, because the host ended or stayed silent, the result is a JSON null.
  static Json ask(Process& host, const std::string& message) {
    host.send(frame(message));
    const auto header = host.read(4);
    if (header.size() != 4) return nullptr;
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), 4);
    return Json::parse(host.read(length));
  }

  std::filesystem::path state() const { return group_ / "state"; }
  SharedStore store() const { return SharedStore(state()); }

  // Puts the account and the catalogue straight into the state folder, without a sign-in through
  // the provider. Each stream is a temporary that closes at the end of its statement, so both
  // files are complete on return. Both locations share one egress address.
  void sign_in_with_catalogue() {
    std::filesystem::create_directories(state());
    std::ofstream(state() / "account.json") << R"({"email":"ada@example.com","plan":"plus"})";
    std::ofstream(state() / "servers.json") << R"([
      {"id":"de-1","country":"Germany","city":"Berlin","code":"DE","host":"de1.quorvel.net",
       "port":443,"available":true,"probeUrl":"https://probe.de1.quorvel.net/check",
       "egressIP":"198.51.100.7"},
      {"id":"nl-1","country":"Netherlands","city":"Amsterdam","code":"NL","host":"nl1.quorvel.net",
       "port":443,"available":true,"probeUrl":"https://probe.nl1.quorvel.net/check",
       "egressIP":"198.51.100.7"}])";
  }

  std::filesystem::path group_;
};

// One host and one provider serve all rows, so the rows build on each other: the expected
// revisions and counters depend on their order.
TEST_F(ExtensionHostTest, CommandsChangeTheSettingsAndAnswerOnceApplied) {
  auto provider = start_provider();
  auto host = start_host();
  // Each row: the message, the error expected (none: success), then a check of the answer's
  // value and of the settings as stored.
  struct Row {
    std::string message;
    std::string error;
    std::function<void(const Json& value, const SharedSettings& settings)> check;
  };
  const auto nothing = [](const Json&, const SharedSettings&) {};
  // Commands without an account. A missing type and a missing, newer or textual version share one
  // error, while a type in lower case is an unknown command.
  const std::vector<Row> signed_out = {
      {R"({"v":1,"type":"STATE"})", "",
       [](const Json& v, const SharedSettings& s) {
         EXPECT_EQ(v["status"], "disconnected");
         EXPECT_EQ(v["appRequired"], "signin");
         EXPECT_EQ(v["servers"], Json::array());
         // Asking for the state does not count as a change.
         EXPECT_EQ(s.rev, 0);
       }},
      {R"({"v":1})", "Update Quorvel to continue.", nothing},
      {R"({"type":"STATE"})", "Update Quorvel to continue.", nothing},
      {R"({"v":2,"type":"STATE"})", "Update Quorvel to continue.", nothing},
      {R"({"v":"1","type":"STATE"})", "Update Quorvel to continue.", nothing},
      {R"({})", "Update Quorvel to continue.", nothing},
      {R"({"v":1,"type":"state"})", "Unknown command.", nothing},
      {R"({"v":1,"type":"CONNECT","id":"de-1"})", "Sign in to Quorvel VPN to connect.", nothing},
      {R"({"v":1,"type":"SERVERS"})", "Sign in to Quorvel VPN to connect.", nothing},
      {R"({"v":1,"type":"CHECK"})", "Connect before checking protection.", nothing},
  };
  // The assertions inside return from this lambda or from a row's check, not from the test, so a
  // failed row with an expected success ends only its own list.
  const auto run = [&](const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.message);
      const auto answer = ask(*host, row.message);
      if (row.error.empty()) {
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        // The settings are read from the folder after the answer came, so the check covers what
        // the host stored and not only what it said.
        row.check(answer["value"], store().settings());
      } else {
        // Compares the whole object, so a refusal that carried any further field would fail.
        EXPECT_EQ(answer, (Json{{"ok", false}, {"error", row.error}}));
      }
    }
  };
  run(signed_out);
  // None of the refused commands above may have left a change behind.
  EXPECT_EQ(store().settings().rev, 0);
  sign_in_with_catalogue();
  const std::vector<Row> signed_in = {
      {R"({"v":1,"type":"CONNECT","id":"xx-9"})", "Unknown location.", nothing},
      {R"({"v":1,"type":"CONNECT","id":"de-1"})", "",
       [](const Json& v, const SharedSettings& s) {
         // Answered once the provider applied it: its runtime says connected.
         EXPECT_EQ(v["status"], "connected");
         // The egress address that the catalogue gives for de-1.
         EXPECT_EQ(v["ip"], "198.51.100.7");
         EXPECT_EQ(v["selected"], "de-1");
         // The refused "xx-9" before this row did not raise the revision: the first accepted
         // change makes it 1.
         EXPECT_EQ(s.rev, 1);
         EXPECT_TRUE(s.desired);
       }},
      {R"({"v":1,"type":"CONNECT","id":5})", "",
       [](const Json& v, const SharedSettings& s) {
         // An id that is not text does not fail the command; the earlier selection stands, yet the
         // revision still rises from 1 to 2.
         EXPECT_EQ(v["selected"], "de-1");
         EXPECT_EQ(s.rev, 2);
       }},
      {R"({"v":1,"type":"SELECT"})", "Unknown location.", nothing},
      {R"({"v":1,"type":"SELECT","id":"nl-1"})", "",
       [](const Json& v, const SharedSettings& s) {
         EXPECT_EQ(v["selected"], "nl-1");
         EXPECT_EQ(s.selected, "nl-1");
       }},
      {R"({"v":1,"type":"PREFERENCES","preferences":[]})", "Invalid preferences.", nothing},
      {R"({"v":1,"type":"PREFERENCES","preferences":{"ads":"no"}})", "Invalid preference.",
       nothing},
      {R"({"v":1,"type":"PREFERENCES","preferences":{"killSwitch":null}})", "Invalid preference.",
       nothing},
      {R"({"v":1,"type":"PREFERENCES","preferences":{"exclusions":"a.com"}})",
       "Enter domains such as example.com, without URLs or wildcards.", nothing},
      {R"({"v":1,"type":"PREFERENCES","preferences":{"exclusions":["quorvel.net"]}})",
       "This domain is used to verify protection. Choose a different exclusion.", nothing},
      {R"({"v":1,"type":"PREFERENCES","preferences":{"favorites":["zz-1"]}})", "Unknown favorite.",
       nothing},
      {R"({"v":1,"type":"PREFERENCES","preferences":{"ads":false,"exclusions":["el.net"],)"
       R"("favorites":["nl-1","de-1","nl-1"],"killSwitch":false}})",
       "",
       [](const Json& v, const SharedSettings& s) {
         EXPECT_EQ(v["preferences"]["ads"], false);
         EXPECT_FALSE(s.preferences.ads);
         // The message did not name this preference, so it must keep its value: a change is
         // merged, not put in place of the whole set.
         EXPECT_TRUE(s.preferences.malware);
         // "el.net" is the tail of "quorvel.net" as text but not a parent domain of it. A plain
         // suffix comparison with the refused domain would wrongly turn it away.
         EXPECT_EQ(s.preferences.exclusions, std::vector<std::string>{"el.net"});
         // Order and duplicates are stored as sent.
         EXPECT_EQ(s.preferences.favorites, (std::vector<std::string>{"nl-1", "de-1", "nl-1"}));
         EXPECT_EQ(s.preferences.killSwitch, false);
       }},
      {R"({"v":1,"type":"CHECK"})", "",
       [](const Json&, const SharedSettings& s) { EXPECT_EQ(s.checkSeq, 1); }},
      {R"({"v":1,"type":"SERVERS"})", "",
       [](const Json&, const SharedSettings& s) { EXPECT_EQ(s.refreshSeq, 1); }},
      {R"({"v":1,"type":"PAIR_START"})", "",
       [](const Json& v, const SharedSettings& s) {
         EXPECT_EQ(v["userCode"], "WXYZ-2345");
         EXPECT_EQ(v["verificationUriComplete"], "https://www.quorvel.com/pair?code=WXYZ-2345");
         EXPECT_TRUE(v["expiresAt"].is_number());
         EXPECT_EQ(s.pairSeq, 1);
       }},
      {R"({"v":1,"type":"PAIR_CANCEL"})", "",
       [](const Json&, const SharedSettings& s) { EXPECT_EQ(s.pairCancelSeq, 1); }},
      {R"({"v":1,"type":"DIAGNOSTICS"})", "",
       [](const Json& v, const SharedSettings&) {
         EXPECT_EQ(v["version"], "2.0.4");
         EXPECT_EQ(v["browser"], "Safari");
         EXPECT_EQ(v["status"], "connected");
         EXPECT_EQ(v["node"], "nl-1");
         // The number of exclusions, not the domains themselves.
         EXPECT_EQ(v["exclusions"], 1);
         EXPECT_EQ(v["killSwitch"], false);
         EXPECT_EQ(v["error"], nullptr);
         EXPECT_EQ(v["providerRunning"], true);
       }},
      {R"({"v":1,"type":"SAFARI_PROBE"})", "Invalid connection check.", nothing},
      {R"({"v":1,"type":"SAFARI_PROBE","node":"nl-1","ip":"203.0.113.9"})", "",
       [](const Json& v, const SharedSettings& s) {
         EXPECT_EQ(v["status"], "unprotected");
         EXPECT_EQ(v["error"],
                   "The browser is not using your Quorvel route. Turn off any other proxy or "
                   "VPN it uses, then check again.");
         // Must be an ASSERT, since the next line dereferences the optional.
         ASSERT_TRUE(s.browserProbe);
         EXPECT_EQ(s.browserProbe->ip, "203.0.113.9");
       }},
      {R"({"v":1,"type":"OPEN_APP","route":"Signin"})", "Unknown app destination.", nothing},
      {R"({"v":1,"type":"LOGOUT"})", "",
       [](const Json& v, const SharedSettings& s) {
         // The field is left out altogether, not set to null.
         EXPECT_FALSE(v.contains("selected"));
         EXPECT_FALSE(s.desired);
         EXPECT_FALSE(s.selected);
         EXPECT_EQ(s.logoutSeq, 1);
         // The counters of earlier requests survive a logout. Only its own counter moves.
         EXPECT_EQ(s.checkSeq, 1);
         EXPECT_EQ(s.pairSeq, 1);
       }},
  };
  run(signed_in);
  EXPECT_TRUE(store().extensionSeen());
  // Closing between two messages is the orderly end, hence status 0.
  host->close_input();
  EXPECT_EQ(host->wait(), 0);
}

// No provider process runs here. The folder only holds the last runtime of one that reported
// "connected" 90 s ago and has applied nothing since.
TEST_F(ExtensionHostTest, AStaleProviderIsNotWaitedFor) {
  sign_in_with_catalogue();
  RuntimeState old;
  old.appliedRev = 0;
  old.status = ConnectionStatus::connected;
  old.heartbeat = SharedStore::system_clock().unix_millis() - 90'000;
  // The catalogue and account are read back and passed along, so the mirrored snapshot still
  // describes a signed-in user.
  ASSERT_TRUE(
      store().mirror({.runtime = old, .servers = store().servers(), .account = store().account()}));
  auto host = start_host();
  const auto started = std::chrono::steady_clock::now();
  const auto connect = ask(*host, R"({"v":1,"type":"CONNECT","id":"de-1"})");
  // The host would wait 12 s for a running provider.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  ASSERT_EQ(connect["ok"], true);
  // The stored runtime still says connected; a stale one must not be shown as protection.
  EXPECT_EQ(connect["value"]["status"], "blocked");
  EXPECT_EQ(connect["value"]["error"], "Turn on browser protection in the Quorvel app.");
  EXPECT_EQ(connect["value"]["appRequired"], "setup");
  EXPECT_FALSE(connect["value"].contains("ip"));
  const auto pair = ask(*host, R"({"v":1,"type":"PAIR_START"})");
  // CONNECT above succeeds with the error inside its value, whereas pairing without a provider is
  // itself refused.
  EXPECT_EQ(pair,
            (Json{{"ok", false}, {"error", "Turn on browser protection in the Quorvel app."}}));
  // The sign-in request stays for the provider to take up.
  EXPECT_EQ(store().settings().pairSeq, 1);
}

// Whether each of `processes` has the file with inode `inode` open: a host opens the settings
// lock only to take it, and tries again until it has it.
bool all_wait_on(ino_t inode, std::initializer_list<const Process*> processes) {
  const auto has_open = [inode](pid_t pid) {
    // With an error code the listing of a process that is gone is empty instead of throwing, and
    // it counts as not waiting.
    std::error_code error;
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
      struct stat info {};
      // stat follows the /proc link to the open file, so the lock is recognised by its inode
      // whatever path the host used.
      if (::stat(fd.path().c_str(), &info) == 0 && info.st_ino == inode) return true;
    }
    return false;
  };
  // Gives up after about 30 s (3000 times 10 ms).
  for (int i = 0; i < 3000; ++i) {
    if (std::all_of(processes.begin(), processes.end(),
                    [&](const Process* p) { return has_open(p->pid()); })) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ExtensionHostTest, OverlappingPreferenceChangesBothSurvive) {
  auto first = start_host();
  auto second = start_host();
  // Both hosts have taken their first message once they stamped "extension.json".
  ask(*first, R"({"v":1,"type":"STATE"})");
  ask(*second, R"({"v":1,"type":"STATE"})");
  // The test holds the settings lock while both changes arrive, so both wait for it at once.
  const auto lock_path = state() / ".settings.lock";
  // O_CREAT because no setting has been written yet, so the lock file may not exist.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  ASSERT_GE(lock, 0);
  // flock belongs to the open file description, so it shuts out the hosts, which open the file for
  // themselves.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(lock, &info), 0);
  // Sent without ask(): neither host can answer while the test holds the lock, so waiting for the
  // first answer would stall before the second message is sent.
  first->send(frame(R"({"v":1,"type":"PREFERENCES","preferences":{"ads":false}})"));
  second->send(frame(R"({"v":1,"type":"PREFERENCES","preferences":{"family":true}})"));
  ASSERT_TRUE(all_wait_on(info.st_ino, {first.get(), second.get()}));
  ::flock(lock, LOCK_UN);
  ::close(lock);
  for (auto* host : {first.get(), second.get()}) {
    const auto header = host->read(4);
    ASSERT_EQ(header.size(), 4u);
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), 4);
    EXPECT_EQ(Json::parse(host->read(length))["ok"], true);
  }
  const auto settings = store().settings();
  // Each change counted once. A host that wrote settings it had read before taking the lock would
  // undo the other's change, and one of the two preferences below would be back at its old value.
  EXPECT_EQ(settings.rev, 2);
  EXPECT_FALSE(settings.preferences.ads);
  EXPECT_TRUE(settings.preferences.family);
}

TEST_F(ExtensionHostTest, BadFramesAnswerAnErrorOrEndTheHost) {
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;  // else the host ends with status 1
  };
  std::string too_long(4, '\0');
  // 1048577, one byte above the longest message the host accepts.
  const std::uint32_t over = (1u << 20) + 1;
  std::memcpy(too_long.data(), &over, 4);
  // The first three are whole frames with unusable content, so the host answers and goes on. The
  // others break the framing: 2 of 4 header bytes, 6 of the 23 bytes announced, and a length over
  // the limit.
  const std::vector<Case> cases = {
      {"not JSON", frame("{\"v\":1,"), true},
      {"not an object", frame(R"([{"v":1,"type":"CONNECT"}])"), true},
      {"a number", frame("1"), true},
      {"a header cut short", std::string("\x05\x00", 2), false},
      {"a message cut short", frame(R"({"v":1,"type":"LOGOUT"})").substr(0, 10), false},
      {"over 1 MiB", too_long + std::string(64, ' '), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = start_host();
    if (c.answered) {
      host->send(c.bytes);
      const auto header = host->read(4);
      ASSERT_EQ(header.size(), 4u);
      std::uint32_t length = 0;
      std::memcpy(&length, header.data(), 4);
      // Content without a usable version gets the same answer as a message that lacks one.
      EXPECT_EQ(Json::parse(host->read(length)),
                (Json{{"ok", false}, {"error", "Update Quorvel to continue."}}));
      host->close_input();
      EXPECT_EQ(host->wait(), 0);
    } else {
      host->send(c.bytes);
      // Without the end of input, the host would keep waiting for the rest of a short frame.
      host->close_input();
      EXPECT_EQ(host->wait(), 1);
      // An empty read means that the output ended without an answer.
      EXPECT_EQ(host->read(1), "");
    }
  }
  // Nothing but the extension's stamp was written.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(state())) {
    files.insert(entry.path().filename().string());
  }
  // Covers all cases together, as their hosts share the folder. The LOGOUT cut short was not
  // carried out, or settings would be here too.
  EXPECT_EQ(files, std::set<std::string>{"extension.json"});
}

TEST_F(ExtensionHostTest, OpenAppRunsTheConfiguredCommandWithoutTheRoute) {
  const auto opened = group_ / "opened";
  // With the empty command start_host leaves the option out, and the answer must be the same
  // although nothing is started.
  for (const std::string& command : {std::string(), "/usr/bin/touch " + opened.string()}) {
    SCOPED_TRACE(command);
    auto host = start_host(command);
    const auto answer = ask(*host, R"({"v":1,"type":"OPEN_APP","route":"signin"})");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["value"]["appRequired"], "signin");
    host->close_input();
    EXPECT_EQ(host->wait(), 0);
  }
  // The app was started once, detached from the host.
  for (int i = 0; i < 3000 && !std::filesystem::exists(opened); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(opened));
}

}  // namespace
}  // namespace qv::browser_core::testing
