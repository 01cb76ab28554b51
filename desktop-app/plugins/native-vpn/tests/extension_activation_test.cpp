/*
 * Drives ExtensionActivation with a fake extension manager and a virtual clock, so that no test
 * waits in real time. Starting it submits an activation request, which the manager keeps; a test
 * then plays the system by calling that request's delegate. Work queued on the context runs only
 * when the test polls or advances the clock, and what is reported collects as tuples of kind, code
 * and message. The expected codes are 0 for ready, 1 for awaiting approval, 3 for after a restart,
 * and 100 upwards for failures.
 */
#include "qv/native_vpn/extension_activation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <tuple>
#include <vector>

#include "virtual_clock.hpp"

namespace qv::native_vpn {
namespace {

using sysext::ExtensionError;
using sysext::ExtensionProperties;
using sysext::ExtensionRequest;
using sysext::ReplacementAction;
using sysext::RequestResult;
using ::testing::ElementsAre;
using Report = std::tuple<std::int32_t, std::int32_t, std::optional<std::string>>;
using Kind = ExtensionRequest::Kind;
using namespace std::chrono_literals;

// Keeps what is submitted; answers properties requests with `installed` when `answer_properties`
// is set (posted, as the system answers later), and nothing else unless the test does.
class FakeManager final : public sysext::ExtensionManager {
 public:
  explicit FakeManager(asio::io_context& context) : context_(context) {}

  void submit(std::shared_ptr<const ExtensionRequest> request) override {
    // Requests are kept for good, so a test can still answer an old one after a newer one was
    // submitted.
    requests.push_back(request);
    if (request->kind == Kind::Properties && answer_properties) {
      // The list of installed copies is read when the handler runs, not at submission, but whether
      // to answer at all is settled at submission.
      asio::post(context_,
                 [this, request] { request->delegate->found_properties(*request, installed); });
    }
  }

  // Counts the submissions since the start of the test, answered or not.
  int count(Kind kind) const {
    int n = 0;
    for (const auto& request : requests) n += request->kind == kind ? 1 : 0;
    return n;
  }
  // Searches from the back, so that after a resubmission the newest request is found; null if
  // there was none of that kind.
  std::shared_ptr<const ExtensionRequest> last(Kind kind) const {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if ((*it)->kind == kind) return *it;
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<const ExtensionRequest>> requests;
  std::vector<ExtensionProperties> installed;
  bool answer_properties = true;

 private:
  asio::io_context& context_;
};

// The short version is fixed, so copies made here differ in bundle version and flags only.
ExtensionProperties copy(std::string version, bool enabled, bool awaiting = false,
                         bool uninstalling = false) {
  return {std::move(version), "2.0", enabled, awaiting, uninstalling};
}

class ExtensionActivationTest : public ::testing::Test {
 protected:
  // The last argument supplies "200", the bundle version that the tests' installed copies are
  // measured against.
  ExtensionActivationTest() {
    activation_ = std::make_unique<ExtensionActivation>(
        asio::make_strand(context_.get_executor()), clock_, manager_,
        [] { return std::optional<std::string>("200"); });
  }

  void start() {
    activation_->start(
        [this](std::int32_t kind, std::int32_t code, const std::optional<std::string>& message) {
          reports_.emplace_back(kind, code, message);
        });
    poll();
  }
  void poll() {
    // A context that has run out of work is stopped, and poll would then return without running
    // handlers posted since; restart clears that.
    context_.restart();
    context_.poll();
  }
  void advance(base::Clock::Duration by) { clock_.advance(by, context_); }
  std::shared_ptr<const ExtensionRequest> activation() const {
    return manager_->last(Kind::Activation);
  }

  // The context comes first because the manager and the activation refer to it; members are
  // destroyed in reverse order, so it outlives them.
  asio::io_context context_;
  base::VirtualClock clock_;
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>(context_);
  std::unique_ptr<ExtensionActivation> activation_;
  std::vector<Report> reports_;
};

TEST_F(ExtensionActivationTest, ReplacesOnlyACopyOfAnotherVersion) {
  start();
  struct Case {
    ExtensionProperties installed;
    ReplacementAction action;
  };
  const ExtensionProperties fresh{"200", "2.0", false, false, false};
  // Both versions must match for the replacement to be cancelled: the second case differs in the
  // bundle version alone, the third in the short version alone.
  const Case cases[] = {
      {{"200", "2.0", true, false, false}, ReplacementAction::Cancel},
      {{"199", "2.0", true, false, false}, ReplacementAction::Replace},
      {{"200", "1.9", true, false, false}, ReplacementAction::Replace},
  };
  auto request = activation();
  for (const auto& c : cases) {
    EXPECT_EQ(request->delegate->replacing(*request, c.installed, fresh), c.action)
        << c.installed.bundle_version << " " << c.installed.bundle_short_version;
  }
}

TEST_F(ExtensionActivationTest, PropertiesDecideTheState) {
  struct Case {
    const char* name;
    std::vector<ExtensionProperties> installed;
    std::int32_t state;
  };
  const Case cases[] = {
      {"the approved copy wins", {copy("200", false, true), copy("200", true)}, 0},
      {"a disabled copy awaits approval", {copy("200", false)}, 1},
      {"the first copy when none is approved", {copy("200", false, true), copy("200", false)}, 1},
      {"another version does not count", {copy("199", true), copy("200", false)}, 1},
  };
  // Each case gets its own context, clock and manager, so no state or report carries over from the
  // one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    base::VirtualClock clock;
    auto manager = std::make_shared<FakeManager>(context);
    manager->installed = c.installed;
    ExtensionActivation activation(asio::make_strand(context.get_executor()), clock, manager,
                                   [] { return std::optional<std::string>("200"); });
    std::vector<Report> reports;
    activation.start(
        [&](std::int32_t kind, std::int32_t code, const std::optional<std::string>& message) {
          reports.emplace_back(kind, code, message);
        });
    context.restart();
    context.poll();
    // This clock never moves, so the report comes from the check prompted here and not from the
    // periodic one.
    activation.became_active();
    context.restart();
    context.poll();
    EXPECT_THAT(reports, ElementsAre(Report{1, c.state, std::nullopt}));
  }
}

TEST_F(ExtensionActivationTest, AnUninstallingCopyIsNoCandidate) {
  manager_->installed = {copy("200", true, false, /*uninstalling=*/true)};
  start();
  // The activation was just submitted: the check waits for it.
  activation_->became_active();
  poll();
  EXPECT_TRUE(reports_.empty());
  // After 20 s without an answer the activation is submitted again.
  advance(21s);
  EXPECT_EQ(manager_->count(Kind::Activation), 2);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(ExtensionActivationTest, AFailureShowsWhenNoCopyIsFound) {
  start();
  auto request = activation();
  // A system error is reported as 100 plus its code, here 104. No copy is installed, so the check
  // that follows finds nothing that would hide the failure.
  request->delegate->failed(*request, ExtensionError{true, 4, "Extension not found in App bundle"});
  poll();
  EXPECT_THAT(reports_, ElementsAre(Report{1, 104, "Extension not found in App bundle"}));
  // Later checks that find nothing do not report the same failure again.
  advance(12s);
  EXPECT_EQ(reports_.size(), 1u);
  // Another layer's error counts as 100.
  activation_->retry();
  poll();
  request = activation();
  request->delegate->failed(*request, ExtensionError{false, 42, "lost the bus"});
  advance(11s);
  EXPECT_EQ(reports_.back(), (Report{1, 100, "lost the bus"}));
}

TEST_F(ExtensionActivationTest, ACancelledRequestIsNoFailure) {
  start();
  auto request = activation();
  // Were this taken as a failure, the rule of 100 plus the code would report 111.
  request->delegate->failed(*request, ExtensionError{true, 11, "cancelled"});
  poll();
  EXPECT_TRUE(reports_.empty());
  // Nothing pending and no request: the properties check submits the activation again.
  EXPECT_EQ(manager_->count(Kind::Activation), 2);
}

TEST_F(ExtensionActivationTest, AfterARestartIsFinal) {
  start();
  auto request = activation();
  request->delegate->needs_user_approval(*request);
  request->delegate->finished(*request, RequestResult::WillCompleteAfterReboot);
  poll();
  EXPECT_THAT(reports_, ElementsAre(Report{1, 1, std::nullopt}, Report{1, 3, std::nullopt}));
  // The total covers both kinds of request, so neither a retry, nor becoming active, nor 30 s of
  // timer may submit anything once a restart is due.
  const auto submitted = manager_->requests.size();
  activation_->retry();
  activation_->became_active();
  advance(30s);
  EXPECT_EQ(manager_->requests.size(), submitted);
  EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(ExtensionActivationTest, AFinishedActivationIsAlwaysReported) {
  start();
  auto request = activation();
  request->delegate->finished(*request, RequestResult::Completed);
  // The retry makes a second activation that ends in the same state as the first; the report must
  // come again although nothing changed.
  activation_->retry();
  poll();
  request = activation();
  request->delegate->finished(*request, RequestResult::Completed);
  // An answer to an older request is ignored.
  manager_->requests.front()->delegate->finished(*manager_->requests.front(),
                                                 RequestResult::WillCompleteAfterReboot);
  EXPECT_THAT(reports_, ElementsAre(Report{1, 0, std::nullopt}, Report{1, 0, std::nullopt}));
}

TEST_F(ExtensionActivationTest, RechecksEveryThreeSecondsWhileAwaitingApproval) {
  manager_->installed = {copy("200", false, true)};
  start();
  advance(10s);
  EXPECT_EQ(manager_->count(Kind::Properties), 3);  // at 3, 6 and 9 s
  // Three checks found the same state, yet it is reported once.
  EXPECT_THAT(reports_, ElementsAre(Report{1, 1, std::nullopt}));
  // Unanswered checks block new ones for 10 s.
  manager_->answer_properties = false;
  advance(2s);   // the check at 12 s stays in flight
  advance(10s);  // 15, 18 and 21 s fall within 10 s of it
  EXPECT_EQ(manager_->count(Kind::Properties), 4);
  advance(2s);  // 24 s: 12 s after the last one
  EXPECT_EQ(manager_->count(Kind::Properties), 5);
  // Approved: ready, and the timer stops checking.
  manager_->answer_properties = true;
  manager_->installed = {copy("200", true)};
  // The clock goes from 24 s to 36 s. The unanswered check of 24 s still blocks those at 27, 30
  // and 33 s, so the one at 36 s is the first to see the approved copy.
  advance(12s);
  EXPECT_EQ(reports_.back(), (Report{1, 0, std::nullopt}));
  const int checks = manager_->count(Kind::Properties);
  advance(30s);
  EXPECT_EQ(manager_->count(Kind::Properties), checks);
}

TEST_F(ExtensionActivationTest, ThreeUnansweredSubmissionsFail) {
  start();
  advance(20s);
  EXPECT_EQ(manager_->count(Kind::Activation), 1);
  // At 90 s in all, submissions at 0, 21, 42 and 63 s make four: the first and three repeats. The
  // last goes unanswered too, and the failure follows at 84 s.
  advance(70s);
  EXPECT_EQ(manager_->count(Kind::Activation), 4);
  EXPECT_THAT(reports_, ElementsAre(Report{1, 100, std::string(ExtensionActivation::kNoAnswer)}));
  // The failure stays; a retry starts over with no tries.
  advance(30s);
  EXPECT_EQ(manager_->count(Kind::Activation), 4);
  EXPECT_EQ(reports_.size(), 1u);
  activation_->retry();
  // The retry submits the fifth at once, and 22 s are enough for one repeat, the sixth.
  advance(22s);
  EXPECT_EQ(manager_->count(Kind::Activation), 6);
}

}  // namespace
}  // namespace qv::native_vpn
