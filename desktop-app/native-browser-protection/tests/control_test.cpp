// The browser protection's control on fakes of the extension manager and the daemon's
// configuration store, with a virtual clock for the bounded waits.

#include "qv/native_browser_protection/control.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "qv/desktop_native/native.h"
#include "qv/native_browser_protection/browser_protection.h"
#include "qv/native_browser_protection/protection_sync.h"
#include "qv/native_browser_protection/sync.hpp"
#include "virtual_clock.hpp"

namespace qv::native_browser_protection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netext::TunnelConfiguration;
using netext::VpnStatus;
using sysext::ExtensionError;
using sysext::ExtensionProperties;
using sysext::ExtensionRequest;

// Script steps for FakeExtensions. These two carry no data; a failure step is the ExtensionError
// itself.
struct NeedsApproval {};
struct Completes {};
using Answer = std::variant<NeedsApproval, Completes, ExtensionError>;

// Answers each request at once with its script; an empty script never answers.
class FakeExtensions final : public sysext::ExtensionManager {
 public:
  // Calls the delegate before returning and with the mutex held, so an answered request needs no
  // clock movement, but a delegate must not submit again from its callback.
  void submit(std::shared_ptr<const ExtensionRequest> request) override {
    std::lock_guard lock(mutex);
    // A properties request is not counted as an activation. With `copies` unset it stays
    // unanswered, and the caller has to run into its time limit.
    if (request->kind == ExtensionRequest::Kind::Properties) {
      if (copies) request->delegate->found_properties(*request, *copies);
      return;
    }
    ++activations;
    // Steps are played in order within one submission, so a script can ask for approval and then
    // complete.
    for (const auto& answer : activation) {
      if (std::holds_alternative<NeedsApproval>(answer)) {
        request->delegate->needs_user_approval(*request);
      } else if (std::holds_alternative<Completes>(answer)) {
        request->delegate->finished(*request, sysext::RequestResult::Completed);
      } else {
        request->delegate->failed(*request, std::get<ExtensionError>(answer));
      }
    }
    // Kept so that a test can answer the request later through its delegate, as the approval test
    // does.
    last = request;
  }

  std::mutex mutex;
  std::vector<Answer> activation;
  std::optional<std::vector<ExtensionProperties>> copies;
  int activations = 0;
  std::shared_ptr<const ExtensionRequest> last;
};

// The daemon's store in memory; a save may be left unanswered or refused.
class FakeConfigurations final : public ProxyConfigurations {
 public:
  // Like the other operations here, it answers before returning and under the mutex, so `done`
  // must not call the store again.
  void load(Done<std::optional<TunnelConfiguration>> done) override {
    std::lock_guard lock(mutex);
    done(stored);
  }
  void save(const TunnelConfiguration& configuration, Done<void> done) override {
    std::lock_guard lock(mutex);
    // Dropping `done` stands for a daemon that never replies; the caller gets out only when its
    // wait expires.
    if (!answer_save) return;
    // A refusal returns before the assignment, so the earlier configuration stays stored.
    if (save_error) return done(unexpected(*save_error));
    stored = configuration;
    done({});
  }
  void remove(Done<void> done) override {
    std::lock_guard lock(mutex);
    stored.reset();
    ++removes;
    done({});
  }
  // Only counts. `current` does not change to connected, so a test that needs a running proxy sets
  // it by hand.
  void start(Done<void> done) override {
    std::lock_guard lock(mutex);
    ++starts;
    done({});
  }
  void stop(Done<void> done) override {
    std::lock_guard lock(mutex);
    ++stops;
    done({});
  }
  void status(Done<VpnStatus> done) override {
    std::lock_guard lock(mutex);
    if (status_error) return done(unexpected(std::string("refused")));
    // Without a stored configuration the status is Invalid, whatever `current` says.
    done(stored ? current : VpnStatus::Invalid);
  }

  std::mutex mutex;
  std::optional<TunnelConfiguration> stored;
  VpnStatus current = VpnStatus::Disconnected;
  bool answer_save = true;
  bool status_error = false;
  std::optional<std::string> save_error;
  int starts = 0;
  int stops = 0;
  int removes = 0;
};

// Uses the production function on an empty configuration, so the tests follow whatever it regards
// as enabled.
TunnelConfiguration enabled_configuration() {
  return protection_configuration(TunnelConfiguration{});
}

class SafariControlTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name into its argument, which therefore has to be a writable array
  // and not a literal.
  SafariControlTest() {
    char name[] = "/tmp/qv-safari-XXXXXX";
    folder_ = ::mkdtemp(name);
  }
  // The order matters: the control goes first, then join lets queued work finish, and only then is
  // the folder removed that such work may still use.
  ~SafariControlTest() override {
    control_.reset();
    threads_.join();
    fs::remove_all(folder_);
  }

  // The closures read the fixture when called, so a changed `in_app_version_` reaches an existing
  // control. The two fakes are copied as pointers instead: replacing them takes effect only after
  // `control_` is reset.
  SafariSystem system() {
    return SafariSystem{
        .extensions = extensions_,
        .configurations = configurations_,
        .in_app_version = [this] { return in_app_version_; },
        .state_folder = [this] { return std::optional<fs::path>(folder_); },
        .sync =
            [this] {
              ++syncs_;
              return true;
            },
        .observe_runtime = [this](asio::any_io_executor,
                                  std::function<void()> handler) -> std::shared_ptr<void> {
          // Counts the subscription and keeps the handler, so a test can raise the runtime
          // notification by calling it.
          ++observers_;
          on_runtime_ = std::move(handler);
          return std::make_shared<int>(0);
        },
        .open_browser = [this] { ++browsers_; },
        .clock = &clock_,
        .wall = &clock_,
        .executor = threads_.get_executor(),
    };
  }

  // Built on first use, which gives a test time to set up its fakes.
  SafariControl& control() {
    if (!control_) control_ = std::make_shared<SafariControl>(system());
    return *control_;
  }

  // Runs `call` on a thread of its own and moves the clock to each wait's end until it returns.
  template <class F>
  auto on_the_clock(F call) {
    // The call blocks on virtual time that only the loop below moves, so it needs its own thread.
    // Run directly on the test's thread, a request without an answer would hang.
    auto running = std::async(std::launch::async, std::move(call));
    // The 1 ms is real time between polls. Each round jumps to the next alarm: with one due 10 s
    // ahead the clock advances by those 10 s at once. Looping covers a call that makes several
    // waits in turn.
    while (running.wait_for(1ms) != std::future_status::ready) {
      if (auto due = clock_.next_deadline()) clock_.advance(*due - clock_.now());
    }
    return running.get();
  }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // control reads it.
  void write(const char* name, const std::string& text) { std::ofstream(folder_ / name) << text; }
  std::optional<nlohmann::json> read(const char* name) { return read_json_file(folder_, name); }

  base::VirtualClock clock_;
  asio::thread_pool threads_{1};
  fs::path folder_;
  std::shared_ptr<FakeExtensions> extensions_ = std::make_shared<FakeExtensions>();
  std::shared_ptr<FakeConfigurations> configurations_ = std::make_shared<FakeConfigurations>();
  std::optional<std::string> in_app_version_ = "2.0.4";
  // Atomic because the closures may run on a helper thread or the pool while the test reads the
  // counts.
  std::atomic<int> syncs_ = 0;
  std::atomic<int> observers_ = 0;
  std::atomic<int> browsers_ = 0;
  std::function<void()> on_runtime_;
  std::shared_ptr<SafariControl> control_;
};

// Runs each activation outcome through enable and checks both what it reports and which later
// steps ran. A result of 0 means completed, 1 awaiting approval and -1 failed; only the first two
// go on to save, start, observe and sync.
TEST_F(SafariControlTest, EnableReportsTheActivationAndSavesStartsObservesAndSyncs) {
  // The first field decides whether the code is reported: this error gives 13, while the row with
  // false and 77 gives 0.
  const ExtensionError refusal{true, sysext::error_code::kAuthorizationRequired,
                               "the administrator did not allow it: denied"};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool in_bundle;
    SafariControl::Enabled enabled;
    std::int32_t code;
    bool awaiting;
  };
  // A failure code of -1 means that none is recorded. An unanswered activation reports 0, and an
  // extension absent from the bundle reports 4.
  const Case cases[] = {
      {"completes", {Completes{}}, true, {0, std::nullopt}, -1, false},
      {"approval", {NeedsApproval{}}, true, {1, std::nullopt}, -1, true},
      {"refusal", {refusal}, true, {-1, refusal.description}, 13, false},
      {"another layer's error", {ExtensionError{false, 77, "boom"}}, true, {-1, "boom"}, 0, false},
      {"no answer", {}, true, {-1, kNoAnswer}, 0, false},
      {"not in the bundle",
       {Completes{}},
       false,
       {-1,
        "the system extension com.bransk.quorvel.direct.browser-proxy is not in the app's "
        "bundle"},
       4,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes clear the counts and stored configuration of the previous row. The control must be
    // reset as well, since it still holds the old pointers.
    extensions_ = std::make_shared<FakeExtensions>();
    extensions_->activation = c.answers;
    configurations_ = std::make_shared<FakeConfigurations>();
    in_app_version_ = c.in_bundle ? std::optional<std::string>("2.0.4") : std::nullopt;
    control_.reset();
    syncs_ = 0;
    observers_ = 0;

    // Only the row without an answer depends on the moving clock; the other rows return at once
    // through the same path.
    EXPECT_EQ(on_the_clock([this] { return control().enable(); }), c.enabled);
    EXPECT_EQ(control().last_failure_code(), c.code);
    EXPECT_EQ(control().awaiting_approval(), c.awaiting);
    // A missing in-app version fails before anything is submitted, hence no activation, whereas an
    // unanswered one has been submitted and counts.
    EXPECT_EQ(extensions_->activations, c.in_bundle ? 1 : 0);
    // Awaiting approval counts as on: the configuration is saved and the proxy started before the
    // user has decided.
    const bool on = c.enabled.result >= 0;
    EXPECT_EQ(configurations_->stored.has_value(), on);
    EXPECT_EQ(configurations_->starts, on ? 1 : 0);
    EXPECT_EQ(syncs_.load(), on ? 1 : 0);
    EXPECT_EQ(observers_.load(), on ? 1 : 0);
  }
}

// Starts from a configuration that already exists, to show that enable overwrites the protection's
// own fields and keeps the rest.
TEST_F(SafariControlTest, TheSavedConfigurationIsTheProtections) {
  extensions_->activation = {Completes{}};
  TunnelConfiguration old;
  old.description = "old";
  old.include_all_networks = true;
  configurations_->stored = old;
  ASSERT_EQ(control().enable().result, 0);
  const auto saved = *configurations_->stored;
  EXPECT_EQ(saved.description, "Quorvel Safari Protection");
  EXPECT_EQ(saved.provider_configuration,
            nlohmann::json({{"provider_bundle_identifier", kProxyIdentifier},
                            {"server_address", "Quorvel Safari Protection"}}));
  EXPECT_TRUE(saved.enabled);
  EXPECT_TRUE(saved.on_demand_enabled);
  // Exactly one rule, with default fields.
  EXPECT_EQ(saved.on_demand_rules, std::vector<netext::OnDemandRule>{netext::OnDemandRule{}});
  EXPECT_TRUE(saved.include_all_networks);  // the loaded configuration's other fields stay

  // A second enable neither observes again nor starts a running proxy.
  configurations_->current = VpnStatus::Connected;
  ASSERT_EQ(control().enable().result, 0);
  EXPECT_EQ(observers_.load(), 1);
  EXPECT_EQ(configurations_->starts, 1);
  // The second enable skips the start and the observer but still syncs, so the count goes from 1
  // to 2.
  EXPECT_EQ(syncs_.load(), 2);
}

// Approval may arrive long after enable has returned, so the control has to keep accepting answers
// for the request it submitted.
TEST_F(SafariControlTest, ApprovalLastsUntilALaterActivationCompletes) {
  extensions_->activation = {NeedsApproval{}};
  ASSERT_EQ(control().enable().result, 1);
  EXPECT_TRUE(control().awaiting_approval());
  // The user approves at polkit's prompt for the submitted request.
  extensions_->last->delegate->finished(*extensions_->last, sysext::RequestResult::Completed);
  // The late completion clears the awaiting flag without another enable, and no failure is
  // recorded.
  EXPECT_FALSE(control().awaiting_approval());
  EXPECT_EQ(control().last_failure_code(), -1);

  // Opening the approval submits the activation again and returns without waiting.
  extensions_->activation = {};
  // The empty script never answers and nothing moves the clock here, so a version that waited
  // would hang. The count of 2 is the enable plus this submission.
  control().open_approval();
  EXPECT_EQ(extensions_->activations, 2);
}

// Saving comes before starting and syncing, so a save that fails in either way must leave both
// undone.
TEST_F(SafariControlTest, AFailedOrUnansweredSaveFailsTheEnable) {
  extensions_->activation = {Completes{}};
  configurations_->answer_save = false;
  // The activation completes at once; it is the unanswered save that needs the clock to move
  // before it gives up.
  EXPECT_EQ(on_the_clock([this] { return control().enable(); }),
            (SafariControl::Enabled{-1, kNoAnswer}));
  configurations_->answer_save = true;
  configurations_->save_error = "the configuration store is read-only";
  // A refusal is an answer, so no clock is needed, and the store's text is passed on unchanged.
  EXPECT_EQ(control().enable(),
            (SafariControl::Enabled{-1, "the configuration store is read-only"}));
  EXPECT_EQ(configurations_->starts, 0);
  EXPECT_EQ(syncs_.load(), 0);
}

// State 2 means enabled, 1 awaiting approval and 0 no usable copy. Several versions can be
// installed side by side, and the one matching the app's bundle decides.
TEST_F(SafariControlTest, TheExtensionStateIsTheInAppVersionsCopy) {
  const auto copy = [](const char* version, bool enabled, bool awaiting, bool uninstalling) {
    return ExtensionProperties{version, version, enabled, awaiting, uninstalling};
  };
  struct Case {
    const char* name;
    std::optional<std::vector<ExtensionProperties>> copies;
    std::optional<std::string> in_app;
    std::int32_t state;
  };
  // With 2.0.4 in the app, an enabled 2.0.3 beside an awaiting 2.0.4 gives 1, not 2. A copy being
  // uninstalled counts as absent even while enabled. Without an in-app version the copies are not
  // filtered by version, and the enabled one wins over the earlier awaiting one.
  const Case cases[] = {
      {"none installed", std::vector<ExtensionProperties>{}, "2.0.4", 0},
      {"no answer", std::nullopt, "2.0.4", 0},
      {"enabled", {{copy("2.0.4", true, false, false)}}, "2.0.4", 2},
      {"awaiting approval", {{copy("2.0.4", false, true, false)}}, "2.0.4", 1},
      {"an older enabled copy beside the awaiting in-app one",
       {{copy("2.0.3", true, false, false), copy("2.0.4", false, true, false)}},
       "2.0.4",
       1},
      {"the in-app copy enabled beside an older awaiting one",
       {{copy("2.0.3", false, true, false), copy("2.0.4", true, false, false)}},
       "2.0.4",
       2},
      {"only another version", {{copy("2.0.3", true, false, false)}}, "2.0.4", 0},
      {"being uninstalled", {{copy("2.0.4", true, false, true)}}, "2.0.4", 0},
      {"no in-app version: a later enabled copy decides",
       {{copy("2.0.3", false, true, false), copy("2.0.4", true, false, false)}},
       std::nullopt,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extensions_->copies = c.copies;
    in_app_version_ = c.in_app;
    // The row without copies is never answered, so the query must expire, and it then reads as 0.
    // One control serves all rows because its fakes stay the same objects.
    EXPECT_EQ(on_the_clock([this] { return control().extension_state(); }), c.state);
  }
}

TEST_F(SafariControlTest, TheWebExtensionCountsAsSeenForTenMinutes) {
  // Virtual time stands still during this test, so the ages are exact: 9 minutes are 540,000 ms
  // and 11 minutes 660,000 ms, on either side of the 600,000 ms limit.
  const double now = clock_.unix_millis();
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool seen;
  };
  // A stamp ahead of the clock still counts as seen. Unusable content, whether it lacks "at", is
  // no object or does not parse, reads as not seen.
  const Case cases[] = {
      {"9 minutes ago", nlohmann::json({{"at", now - 9 * 60'000}}).dump(), true},
      {"11 minutes ago", nlohmann::json({{"at", now - 11 * 60'000}}).dump(), false},
      {"in the future", nlohmann::json({{"at", now + 60'000}}).dump(), true},
      {"no stamp", std::nullopt, false},
      {"no \"at\"", "{}", false},
      {"not an object", "[1]", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's stamp, without which the row that writes no file would still find
    // one.
    fs::remove(folder_ / "extension.json");
    if (c.file) write("extension.json", *c.file);
    EXPECT_EQ(control().extension_seen(), c.seen);
  }
}

// Status 0 means no enabled configuration, 1 enabled but not running, 2 coming up and 3 connected.
TEST_F(SafariControlTest, StatusMapsTheConnection) {
  struct Case {
    const char* name;
    std::optional<TunnelConfiguration> stored;
    VpnStatus status;
    bool status_fails;
    std::int32_t expected;
  };
  auto disabled = enabled_configuration();
  disabled.enabled = false;
  // A disabled configuration gives 0 even while connected, so the enabled flag outranks the
  // connection. A status query that fails gives 1, because the configuration itself is known to be
  // enabled.
  const Case cases[] = {
      {"no configuration", std::nullopt, VpnStatus::Connected, false, 0},
      {"disabled", disabled, VpnStatus::Connected, false, 0},
      {"connecting", enabled_configuration(), VpnStatus::Connecting, false, 2},
      {"reasserting", enabled_configuration(), VpnStatus::Reasserting, false, 2},
      {"connected", enabled_configuration(), VpnStatus::Connected, false, 3},
      {"disconnected", enabled_configuration(), VpnStatus::Disconnected, false, 1},
      {"disconnecting", enabled_configuration(), VpnStatus::Disconnecting, false, 1},
      {"a failed status", enabled_configuration(), VpnStatus::Connected, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configurations_->stored = c.stored;
    configurations_->current = c.status;
    configurations_->status_error = c.status_fails;
    EXPECT_EQ(control().status(), c.expected);
  }
}

// Disable edits the settings in place instead of replacing them, so the user's other choices
// survive.
TEST_F(SafariControlTest, DisableRaisesTheRevisionAndRemovesTheStampAndTheConfiguration) {
  extensions_->activation = {Completes{}};
  configurations_->stored = enabled_configuration();
  configurations_->current = VpnStatus::Connected;
  write("settings.json", R"({"rev":7,"desired":true,"selected":"de-1","checkSeq":3})");
  write("extension.json", R"({"at":1})");
  control().disable();
  // Revision 7 becomes 8 and "desired" turns false, while "selected" and "checkSeq" stay.
  // Comparing parsed values keeps key order out of it.
  EXPECT_EQ(*read("settings.json"),
            nlohmann::json::parse(R"({"rev":8,"desired":false,"selected":"de-1","checkSeq":3})"));
  EXPECT_FALSE(fs::exists(folder_ / "extension.json"));
  EXPECT_FALSE(configurations_->stored);
  EXPECT_EQ(configurations_->stops, 1);
  EXPECT_EQ(syncs_.load(), 1);
  // The lock file is expected to remain in the folder after disable returns.
  EXPECT_EQ(::access((folder_ / ".settings.lock").c_str(), F_OK), 0);

  // Settings that are missing, not an object or without a numeric "rev" start from 0.
  for (const char* settings : {"", "[]", R"({"rev":"7"})"}) {
    SCOPED_TRACE(settings);
    fs::remove(folder_ / "settings.json");
    // The empty string stands for no file at all.
    if (*settings) write("settings.json", settings);
    control().disable();
    // Starting from 0, one disable gives 1. The default of -1 makes a missing "rev" fail, as the
    // default of true does for "desired" below.
    EXPECT_EQ(read("settings.json")->value("rev", -1), 1);
    EXPECT_EQ(read("settings.json")->value("desired", true), false);
  }
  // The first disable removed the configuration, so the three later ones find none and the count
  // stays at 1.
  EXPECT_EQ(configurations_->removes, 1);
}

// Compares start_if_ready and resume on the same stored states. Both do nothing without an enabled
// configuration; they differ when the proxy is already running.
TEST_F(SafariControlTest, StartAndResumeOnlyAnEnabledConfiguration) {
  struct Case {
    const char* name;
    std::optional<TunnelConfiguration> stored;
    VpnStatus status;
    int starts;
    int syncs;
  };
  auto disabled = enabled_configuration();
  disabled.enabled = false;
  // The last two numbers are the expected starts, shared by both calls, and the syncs expected of
  // resume. The running row separates them with 0 starts but 1 sync.
  const Case cases[] = {
      {"none", std::nullopt, VpnStatus::Invalid, 0, 0},
      {"disabled", disabled, VpnStatus::Disconnected, 0, 0},
      {"stopped", enabled_configuration(), VpnStatus::Disconnected, 1, 1},
      {"running", enabled_configuration(), VpnStatus::Connected, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configurations_->stored = c.stored;
    configurations_->current = c.status;
    configurations_->starts = 0;
    syncs_ = 0;
    control().start_if_ready();
    // A running proxy is left alone by the start, which then neither observes nor syncs.
    EXPECT_EQ(configurations_->starts, c.starts);
    // Compared with the starts on purpose, since start_if_ready syncs only when it has started the
    // proxy.
    EXPECT_EQ(syncs_.load(), c.starts);

    configurations_->starts = 0;
    syncs_ = 0;
    // The fake and its control serve all rows, so the counts are cleared before resume is measured
    // on its own.
    extensions_->activations = 0;
    extensions_->activation = {Completes{}};
    control().resume();
    EXPECT_EQ(configurations_->starts, c.starts);
    EXPECT_EQ(syncs_.load(), c.syncs);
    // Resume submits one activation for each enabled configuration, running or not, so the number
    // matches its syncs.
    EXPECT_EQ(extensions_->activations, c.syncs);
  }
}

// The handler that enable registered must lead to a sync when the proxy signals a change of its
// runtime state.
TEST_F(SafariControlTest, TheRuntimeNotificationSyncs) {
  extensions_->activation = {Completes{}};
  ASSERT_EQ(control().enable().result, 0);
  ASSERT_TRUE(on_runtime_);
  // The handler is called on this thread and has synced by the time it returns: one sync from
  // enable and one from here.
  on_runtime_();
  EXPECT_EQ(syncs_.load(), 2);
}

// Covers the path from the C functions to the control of the process, including the ownership of
// the error text.
TEST_F(SafariControlTest, TheFlatFunctionsUseTheInstalledControl) {
  extensions_->activation = {ExtensionError{true, 9, "validation failed"}};
  install_safari_control(std::make_shared<SafariControl>(system()));
  EXPECT_TRUE(qv_safari_supported());
  // A pointer that is neither null nor valid shows that enable overwrites whatever the caller had
  // in the variable.
  char* error = reinterpret_cast<char*>(1);
  EXPECT_EQ(qv_safari_enable(&error), -1);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "validation failed");
  // The text belongs to the caller, who has to free it with this function.
  qv_desk_free(error);
  EXPECT_EQ(qv_safari_last_failure_code(), 9);
  // A caller that does not want the text may pass null and still gets the result.
  EXPECT_EQ(qv_safari_enable(nullptr), -1);
  EXPECT_EQ(qv_safari_sync(), 1);
  qv_safari_open_safari();
  // Opening the browser may happen on the pool, so the count is read only after join has let the
  // queued work finish.
  threads_.join();
  EXPECT_EQ(browsers_.load(), 1);
  // The installed control's closures point into this fixture and the slot lasts for the whole
  // process, so it has to be emptied before the fixture is destroyed.
  install_safari_control(nullptr);
}

}  // namespace
}  // namespace qv::native_browser_protection
