/*
 * Drives a SystemdExtensionManager through whole requests against a fake systemd on a private bus,
 * with a small Unix-socket server playing the running extension where a test needs one. The
 * fixture runs the io_context on its own thread, while the test thread submits a request and
 * blocks until the Recorder's promise is set. It then posts a no-op to the context, so the
 * recorded events are safe to read. Tests set up the fake unit first, then check both the sequence
 * of events and the unit's counters and flags.
 */
#include "qv/sysext/systemd_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <thread>
#include <variant>

#include "qv/fake_systemd/fake_systemd.hpp"

namespace qv::sysext {
namespace {

using fake_systemd::FakeSystemd;
using fake_systemd::PrivateBus;
using Kind = ExtensionRequest::Kind;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "com.bransk.quorvel.direct.tunnel-extension";
constexpr const char* kUnitName = "quorvel-tunnel-extension.service";

// Answers "hello" with `version` on a Unix socket, like a running extension.
class HelloServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once; the connection waits in the backlog until the thread accepts it.
  HelloServer(std::string path, std::string version) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most size - 1 bytes are copied, so the path stays
    // null-terminated.
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 8);
    // The version is captured by value because the parameter is gone once the constructor returns,
    // while the thread goes on serving clients one at a time.
    thread_ = std::thread([this, version] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char c = 0;
        // Reads up to the newline, or until the client closes, without looking at the content:
        // whatever line arrives gets the same answer.
        while (::read(client, &c, 1) == 1 && c != '\n') {
        }
        const std::string answer = R"({"ok":true,"version":")" + version + "\"}\n";
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
      }
    });
  }
  // Shutting the listening socket down makes the blocked accept fail, which ends the thread's
  // loop. The descriptor is closed only after the join, so the thread never calls accept on a
  // number that has been reused.
  ~HelloServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

struct NeedsApproval {};
struct Found {
  std::vector<ExtensionProperties> copies;
};
using Event = std::variant<NeedsApproval, RequestResult, ExtensionError, Found>;

// Records what the manager says, and answers replacements with `action`.
class Recorder final : public ExtensionRequestDelegate {
 public:
  explicit Recorder(ReplacementAction action) : action_(action) {}

  // Adds no event, so a test that counts events does not see this call; it shows up only in
  // replaced_version.
  ReplacementAction replacing(const ExtensionRequest&, const ExtensionProperties& installed,
                              const ExtensionProperties&) override {
    replaced_version = installed.bundle_version;
    return action_;
  }
  // Leaves the promise alone: the request is still open, and a final answer has to follow before
  // the waiting test goes on.
  void needs_user_approval(const ExtensionRequest&) override { events.push_back(NeedsApproval{}); }
  // The event is stored before the promise is set, so the woken thread finds it. A second final
  // answer would make set_value throw, which is why each request needs its own Recorder.
  void finished(const ExtensionRequest&, RequestResult result) override {
    events.push_back(result);
    done.set_value();
  }
  void failed(const ExtensionRequest&, const ExtensionError& error) override {
    events.push_back(error);
    done.set_value();
  }
  void found_properties(const ExtensionRequest&,
                        const std::vector<ExtensionProperties>& copies) override {
    events.push_back(Found{copies});
    done.set_value();
  }

  std::vector<Event> events;
  std::string replaced_version;
  std::promise<void> done;

 private:
  ReplacementAction action_;
};

class SystemdManagerTest : public ::testing::Test {
 protected:
  // The thread starts in the constructor's body, after every member is initialised, so the
  // context, its work guard and the manager exist before run() begins.
  SystemdManagerTest() {
    thread_ = std::thread([this] { context_.run(); });
  }

  static std::string make_folder() {
    // mkdtemp overwrites the X's in place, so the name must be a writable array; the result is
    // copied into the returned string before the array goes away.
    char name[] = "/tmp/qv-sysext-XXXXXX";
    return ::mkdtemp(name);
  }
  // The order matters: the manager goes while the context still runs, then dropping the guard lets
  // run() return once no work is left, and only then can the join finish. The folder goes last.
  ~SystemdManagerTest() override {
    manager_.reset();
    work_.reset();
    thread_.join();
    std::filesystem::remove_all(folder_);
  }

  std::string socket() const { return folder_ + "/service.sock"; }

  // Submits one request and waits for its last answer.
  std::vector<Event> run(Kind kind, ReplacementAction action = ReplacementAction::Replace,
                         std::string identifier = kIdentifier) {
    auto recorder = std::make_shared<Recorder>(action);
    // The future must be taken before submit, since the answer may arrive on the other thread
    // straight away.
    auto finished = recorder->done.get_future();
    manager_->submit(std::make_shared<ExtensionRequest>(
        ExtensionRequest{kind, std::move(identifier), recorder}));
    EXPECT_EQ(finished.wait_for(60s), std::future_status::ready);
    // The answer was recorded on the context's thread; a posted no-op orders the read after it.
    std::promise<void> flushed;
    asio::post(context_, [&] { flushed.set_value(); });
    flushed.get_future().wait();
    // Each call overwrites this from a fresh Recorder, so it is empty again when the latest
    // request asked nothing about a replacement.
    replaced_version_ = recorder->replaced_version;
    return recorder->events;
  }

  // Declaration order is initialisation order here: socket() reads folder_, and systemd_ and
  // manager_ both take the address of bus_, so those two must come first.
  std::string folder_ = make_folder();
  PrivateBus bus_;
  FakeSystemd systemd_{bus_.address()};
  asio::io_context context_;
  // Keeps run() from returning while the context is idle between two requests.
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::thread thread_;
  // The manager's own version is 2.0.4 and its start wait 2s; tests make the extension report
  // 2.0.3 to get a mismatch.
  std::unique_ptr<SystemdExtensionManager> manager_ = std::make_unique<SystemdExtensionManager>(
      asio::make_strand(context_.get_executor()),
      SystemdOptions{bus_.address(), socket(), "2.0.4", 2s});
  std::string replaced_version_;
};

// Any other kind of event gives a default error, so the caller's comparison decides the test
// instead of std::get throwing.
ExtensionError error_of(const Event& event) {
  return std::holds_alternative<ExtensionError>(event) ? std::get<ExtensionError>(event)
                                                       : ExtensionError{};
}

TEST(UnitName, OnlyTheAppsOwnExtensionsHaveUnits) {
  EXPECT_EQ(unit_for(kIdentifier), kUnitName);
  EXPECT_EQ(unit_for("com.bransk.quorvel.direct.split-proxy-extension"),
            "quorvel-split-proxy-extension.service");
  // In turn: a foreign prefix, nothing after the prefix, a path climbing out of its folder, and a
  // name with a further dot in it.
  for (const char* other :
       {"com.other.tunnel", "com.bransk.quorvel.direct.", "com.bransk.quorvel.direct.a/../b",
        "com.bransk.quorvel.direct.x.service"}) {
    EXPECT_EQ(unit_for(other), std::nullopt) << other;
  }
}

TEST_F(SystemdManagerTest, WithoutAServiceManagerARunningExtensionCounts) {
  // Nothing creates the no-bus socket in the folder, so the manager has no bus to connect to.
  manager_ = std::make_unique<SystemdExtensionManager>(
      asio::make_strand(context_.get_executor()),
      SystemdOptions{"unix:path=" + folder_ + "/no-bus", socket(), "2.0.4", 2s});
  auto events = run(Kind::Activation);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(error_of(events[0]).code, error_code::kUnknown);
  // No unit is installed without a service manager: nothing to deactivate.
  events = run(Kind::Deactivation, ReplacementAction::Cancel,
               "com.bransk.quorvel.direct.split-proxy-extension");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(error_of(events[0]).code, error_code::kExtensionNotFound);

  // From here on something answers on the service socket. Its 2.0.3 differs from the manager's
  // 2.0.4, yet activation completes, as there is no unit to restart.
  HelloServer hello(socket(), "2.0.3");
  events = run(Kind::Activation);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<RequestResult>(events[0]), RequestResult::Completed);
  events = run(Kind::Properties);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(std::get<Found>(events[0]).copies,
              ::testing::ElementsAre(ExtensionProperties{"2.0.3", "2.0.3", true, false, false}));
}

TEST_F(SystemdManagerTest, AMissingUnitIsNotFound) {
  for (auto kind : {Kind::Activation, Kind::Deactivation}) {
    auto events = run(kind);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(error_of(events[0]).code, error_code::kExtensionNotFound);
  }
  // Unlike the other two kinds, asking for properties succeeds when the unit is missing and
  // reports an empty list.
  auto events = run(Kind::Properties);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::get<Found>(events[0]).copies.empty());
}

TEST_F(SystemdManagerTest, ActivationAsksForApprovalThenStarts) {
  systemd_.add_unit(kUnitName);
  systemd_.set_policy(FakeSystemd::Policy::AskThenApprove);
  // Listens before the request is made, so the started unit's extension answers at once, with the
  // manager's own version.
  HelloServer hello(socket(), "2.0.4");
  auto events = run(Kind::Activation);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<NeedsApproval>(events[0]));
  EXPECT_EQ(std::get<RequestResult>(events[1]), RequestResult::Completed);
  const auto unit = systemd_.unit(kUnitName);
  EXPECT_TRUE(unit.enabled);
  EXPECT_TRUE(unit.active);
  EXPECT_EQ(unit.starts, 1);

  events = run(Kind::Properties);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(std::get<Found>(events[0]).copies,
              ::testing::ElementsAre(ExtensionProperties{"2.0.4", "2.0.4", true, false, false}));
}

TEST_F(SystemdManagerTest, ARefusalLeavesTheUnitAwaitingApproval) {
  systemd_.add_unit(kUnitName);
  systemd_.set_policy(FakeSystemd::Policy::AskThenRefuse);
  auto events = run(Kind::Activation);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<NeedsApproval>(events[0]));
  EXPECT_EQ(error_of(events[1]).code, error_code::kAuthorizationRequired);
  // The refusal comes before any start, so the counter stays at zero.
  EXPECT_EQ(systemd_.unit(kUnitName).starts, 0);

  events = run(Kind::Properties);
  ASSERT_EQ(events.size(), 1u);
  // No server runs here, so the 2.0.4 is not a running copy's answer; the fourth field is now true
  // and the third false, the reverse of an approved unit.
  EXPECT_THAT(std::get<Found>(events[0]).copies,
              ::testing::ElementsAre(ExtensionProperties{"2.0.4", "2.0.4", false, true, false}));
}

TEST_F(SystemdManagerTest, ARunningCopyOfAnotherVersionIsReplacedWhenTheDelegateSaysSo) {
  systemd_.add_unit(kUnitName);
  systemd_.set_active(kUnitName, true);
  HelloServer hello(socket(), "2.0.3");

  // The delegate is shown the running 2.0.3 and cancels, so the request fails and the unit is not
  // restarted.
  auto events = run(Kind::Activation, ReplacementAction::Cancel);
  EXPECT_EQ(replaced_version_, "2.0.3");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(error_of(events[0]).code, error_code::kRequestCanceled);
  EXPECT_EQ(systemd_.unit(kUnitName).restarts, 0);

  // The server still says 2.0.3 after the restart, so completion does not hinge on the reported
  // version changing.
  events = run(Kind::Activation, ReplacementAction::Replace);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<RequestResult>(events[0]), RequestResult::Completed);
  EXPECT_EQ(systemd_.unit(kUnitName).restarts, 1);
}

TEST_F(SystemdManagerTest, DeactivationDisablesAndStops) {
  systemd_.add_unit(kUnitName);
  systemd_.set_active(kUnitName, true);
  auto events = run(Kind::Deactivation);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<RequestResult>(events[0]), RequestResult::Completed);
  EXPECT_EQ(systemd_.unit(kUnitName).stops, 1);
  EXPECT_FALSE(systemd_.unit(kUnitName).active);
  EXPECT_FALSE(systemd_.unit(kUnitName).enabled);
}

TEST_F(SystemdManagerTest, AUnitThatDoesNotComeUpFails) {
  systemd_.add_unit(kUnitName);
  // The handler's false makes the fake's start fail, which must surface as one error and no
  // approval event.
  systemd_.on_start([](const std::string&) { return false; });
  auto events = run(Kind::Activation);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(error_of(events[0]).code, error_code::kUnknown);
}

}  // namespace
}  // namespace qv::sysext

namespace qv::sysext {
namespace {

// The manager going away ends a bus call under way (here a start that systemd holds, as while
// polkit asks) instead of waiting for its answer; the request gets none.
TEST_F(SystemdManagerTest, GoingAwayEndsACallUnderWay) {
  systemd_.add_unit(kUnitName);
  struct Held {
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> waited_out{false};
  };
  // Shared with the handler because systemd_ belongs to the fixture and keeps the handler after
  // this test's locals are gone.
  auto held = std::make_shared<Held>();
  // A shared_future can be copied, which keeps the lambda copyable; a plain future would make it
  // move-only.
  systemd_.on_start([held, released = held->release.get_future().share()](const std::string&) {
    held->entered.set_value();
    held->waited_out = released.wait_for(60s) != std::future_status::ready;
    return true;
  });
  auto recorder = std::make_shared<Recorder>(ReplacementAction::Replace);
  manager_->submit(std::make_shared<ExtensionRequest>(
      ExtensionRequest{Kind::Activation, kIdentifier, recorder}));
  // Makes sure the start is really under way, so that the reset below interrupts a call and not an
  // idle manager.
  ASSERT_EQ(held->entered.get_future().wait_for(60s), std::future_status::ready);
  manager_.reset();
  // Had the manager waited for the answer, the start would have waited its time out first.
  EXPECT_FALSE(held->waited_out.load());
  // Lets the held handler return now rather than sit out its 60 seconds.
  held->release.set_value();
  // The no-op runs behind whatever was already queued on the context, so a late answer would have
  // been recorded before the events are read.
  std::promise<void> flushed;
  asio::post(context_, [&] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_TRUE(recorder->events.empty());
}

}  // namespace
}  // namespace qv::sysext

namespace qv::sysext {
namespace {

// An extension whose socket speaks another protocol answers the options' own version question.
TEST_F(SystemdManagerTest, TheOptionsOwnQuestionGivesTheRunningVersion) {
  std::atomic<int> asked = 0;
  manager_ = std::make_unique<SystemdExtensionManager>(
      asio::make_strand(context_.get_executor()),
      SystemdOptions{.bus_address = bus_.address(),
                     .service_socket = {},
                     .own_version = "2.0.4",
                     .start_wait = 2s,
                     .running_version = [&asked]() -> std::optional<std::string> {
                       ++asked;
                       return "2.0.3";
                     }});
  systemd_.add_unit(kUnitName);
  systemd_.set_active(kUnitName, true);
  auto events = run(Kind::Properties);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(std::get<Found>(events[0]).copies,
              ::testing::ElementsAre(ExtensionProperties{"2.0.3", "2.0.3", true, false, false}));

  events = run(Kind::Activation, ReplacementAction::Cancel);
  EXPECT_EQ(replaced_version_, "2.0.3");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(error_of(events[0]).code, error_code::kRequestCanceled);
  // One question for the properties and one for the cancelled activation: 1 + 1 = 2.
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace qv::sysext

namespace qv::sysext {
namespace {

// A simple unit is active as soon as its program runs: the activation completes once the
// extension answers (whether this activation or another started the unit), and still completes
// when it never does within the start's wait.
TEST_F(SystemdManagerTest, AStartedUnitCompletesOnceItsExtensionAnswers) {
  // The last case stays silent for far more questions than fit into the one-second start wait, so
  // it covers the timeout.
  const struct {
    bool active_before;
    int silent_answers;
  } cases[] = {{false, 3}, {true, 3}, {false, 1'000'000}};
  for (const auto& c : cases) {
    std::atomic<int> asked = 0;
    const int silent = c.silent_answers;
    manager_ = std::make_unique<SystemdExtensionManager>(
        asio::make_strand(context_.get_executor()),
        SystemdOptions{.bus_address = bus_.address(),
                       .service_socket = {},
                       .own_version = "2.0.4",
                       .start_wait = 1s,
                       .running_version = [&asked, silent]() -> std::optional<std::string> {
                         // With 3 silent answers, calls 1 to 3 return nothing and the fourth gives
                         // the version, hence the count of 4 expected below, whoever started the
                         // unit.
                         if (++asked <= silent) return std::nullopt;
                         return "2.0.4";
                       }});
    systemd_.add_unit(kUnitName);
    systemd_.set_active(kUnitName, c.active_before);
    auto events = run(Kind::Activation);
    ASSERT_EQ(events.size(), 1u) << c.active_before << " " << silent;
    EXPECT_EQ(std::get<RequestResult>(events[0]), RequestResult::Completed);
    if (silent == 3) {
      EXPECT_EQ(asked.load(), 4) << c.active_before;
    } else {
      // How many questions fit into the wait depends on timing; more than one shows that the
      // manager keeps asking.
      EXPECT_GT(asked.load(), 1);
    }
  }
}

}  // namespace
}  // namespace qv::sysext
