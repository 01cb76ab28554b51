/*
 * Drives PacketTunnelProvider through starts, stops, messages, sleep and path changes, with
 * recording fakes in place of the core and the system. A start goes through the provider into
 * FakeCore, which keeps the callbacks it is given; the test then plays the core by calling them,
 * and checks what reached FakeSystem, the split link, the stored token and the captured log. A
 * start stays pending until settings are applied or it fails, so its completion is recorded in a
 * StartOutcome. The shared host is built at the first make_provider(), so options_ must be
 * arranged before that call.
 */
#include "qv/tunnel_extension/packet_tunnel_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/tunnel_extension/path_json.hpp"
#include "qv/tunnel_extension/suite_defaults.hpp"

namespace qv::tunnel_extension {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using netext::ProviderError;
using netext::StopReason;
using nlohmann::json;

constexpr const char* kAppGroup = "group.com.bransk.quorvel.direct.vpn";
// The plain tunnel case, IPv4 only. The tests look for its address, DNS server and MTU again in
// what is applied, so a change here has to be followed there.
constexpr const char* kTunnelSettings =
    R"({"mode":"tunnel","remote_address":"198.51.100.7","addresses":["10.2.0.5/32"],)"
    R"("included_routes":["0.0.0.0/0"],"excluded_routes":[],"dns_servers":["10.2.0.1"],)"
    R"("mtu":1420,"kill_switch":false})";
// The block case has no "mtu", which is optional, and gives an address for both families:
// networkSettings drops the routes of a family that has no address.
constexpr const char* kBlockSettings =
    R"({"mode":"block","remote_address":"127.0.0.1","addresses":["10.255.255.254/32",)"
    R"("fd00:7176:726c::1/128"],"included_routes":["0.0.0.0/0","::/0"],"excluded_routes":[],)"
    R"("dns_servers":[],"kill_switch":true})";

// A recording stand-in for the core's flat interface. One at a time (its functions are plain
// function pointers that reach it through `active`).
class FakeCore {
 public:
  // The functions use `active` without a null check, so the fake has to outlive every call made
  // through them.
  FakeCore() { active = this; }
  ~FakeCore() { active = nullptr; }

  // The lambdas capture nothing, which is what lets them convert to plain function pointers.
  CoreFunctions functions() {
    return {.start =
                [](const char* path, const qv_callbacks* callbacks, void* context) {
                  // Calls may come from another thread, such as the provider's stop queue, so the
                  // recorded lists are guarded.
                  std::lock_guard guard(active->mutex);
                  active->start_paths.push_back(path);
                  // The table is copied so that tests can call into it after start has returned.
                  // The context is kept as it came and handed back with each callback.
                  active->callbacks = *callbacks;
                  active->context = context;
                  // Like the real core: its first start takes the process-wide log sink.
                  // and logs through the callback while it holds it.
                  if (active->log_sink) {
                    // The exchange empties log_sink, so a later start finds nothing to install and
                    // leaves the process sink alone.
                    base::log::set_sink(*std::exchange(active->log_sink, {}));
                    // This runs with the mutex held, so the log callback must not lead back into a
                    // function here that locks it: std::mutex is not recursive.
                    callbacks->log(context, 3, "the VPN core started\n");
                  }
                  // A failing start has still recorded its path and callbacks, so tests can count
                  // attempts as well as successes.
                  return active->start_result;
                },
            .start_tunnel =
                [](const char* options) {
                  std::lock_guard guard(active->mutex);
                  // Parsed at once, so tests compare values and not the spelling or key order of
                  // the text.
                  active->started.push_back(json::parse(options));
                },
            .stop_tunnel =
                [](std::int32_t reason) {
                  std::lock_guard guard(active->mutex);
                  active->stops.push_back(reason);
                },
            .app_message =
                [](const std::uint8_t* data, std::size_t size, void* context,
                   void (*reply)(void*, const char*)) {
                  std::lock_guard guard(active->mutex);
                  // Built from pointer and size, so the bytes need no terminator and an empty
                  // message is recorded as an empty string.
                  active->messages.emplace_back(reinterpret_cast<const char*>(data), size);
                  // Kept and not called, so that the test decides when each message is answered
                  // and with what.
                  active->replies.emplace_back(context, reply);
                },
            .network_changed =
                [](const char* path) {
                  std::lock_guard guard(active->mutex);
                  active->paths.push_back(path);
                },
            .sleep = [] { ++active->sleeps; },
            .wake = [] { ++active->wakes; }};
  }

  // Plays the core asking for settings to be applied; the result is the tunnel's descriptor, or -1
  // on failure. As with the other two helpers, a start must have filled `callbacks` first.
  std::int32_t apply(const char* settings) { return callbacks.apply_settings(context, settings); }
  void stopped(const char* reason) { callbacks.stopped(context, reason); }
  void state(const char* type) {
    // Doubled braces are literal ones in a format string: "connected" gives
    // {"state":{"type":"connected"}}.
    const auto payload = fmt::format(R"({{"state":{{"type":"{}"}}}})", type);
    callbacks.event(context, "state", payload.c_str());
  }

  static inline FakeCore* active = nullptr;
  std::mutex mutex;
  bool start_result = true;
  // When unset, a start leaves the process-wide sink as it is.
  std::optional<base::log::Sink> log_sink;
  std::vector<std::string> start_paths;
  qv_callbacks callbacks{};
  void* context = nullptr;
  std::vector<json> started;
  std::vector<std::int32_t> stops;
  std::vector<std::string> messages;
  std::vector<std::pair<void*, void (*)(void*, const char*)>> replies;
  std::vector<std::string> paths;
  int sleeps = 0;
  int wakes = 0;
};

class FakeSystem : public netext::TunnelSystem {
 public:
  void set_tunnel_network_settings(std::optional<netext::NetworkSettings> settings,
                                   netext::SettingsCompletion completion) override {
    // Recorded before any answer, so refused and unanswered settings are listed as well.
    applied.push_back(std::move(settings));
    if (answers) {
      // The answer arrives inside this call, before it returns. An empty refusal means that the
      // settings were accepted.
      completion(refusal);
    } else {
      late = std::move(completion);
    }
  }
  void cancel_tunnel(std::optional<ProviderError> error) override { cancels.push_back(error); }
  void set_reasserting(bool value) override {
    // The list keeps every call, also one that repeats the present value, which the flag alone
    // would not show.
    reasserting_calls.push_back(value);
    flag = value;
  }
  bool reasserting() const override { return flag; }
  json provider_configuration() const override { return configuration; }

  std::vector<std::optional<netext::NetworkSettings>> applied;
  bool answers = true;
  netext::SettingsCompletion late;  // kept unanswered
  std::optional<ProviderError> refusal;
  std::vector<std::optional<ProviderError>> cancels;
  std::vector<bool> reasserting_calls;
  bool flag = false;
  json configuration = json::object();
};

class FakeMonitor : public netext::PathMonitor {
 public:
  // The counter belongs to the fixture, so the count remains after the monitor itself is
  // destroyed.
  explicit FakeMonitor(int* cancels) : cancels_(cancels) {}
  void cancel() override { ++*cancels_; }

 private:
  int* cancels_;
};

class FakeProxy : public SplitProxy {
 public:
  void cancelProxy() override { ++cancels; }
  int cancels = 0;
};

// Records what a start completion got; unset while it was never called.
struct StartOutcome {
  // Success is reported as an empty error, which looks the same as no call at all, so the calls
  // are counted separately.
  int calls = 0;
  std::optional<ProviderError> error;
  netext::StartCompletion completion() {
    // Captures `this`, so the outcome has to stay in place for as long as the completion may be
    // called.
    return [this](std::optional<ProviderError> e) {
      ++calls;
      error = std::move(e);
    };
  }
};

class ProviderTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-provider-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Everything stored on disk lives under the temporary root, so tests do not see each other's
    // tokens or defaults.
    options_.app_groups_root = root_ / "app-groups";
    options_.keychain_folder = root_ / "keychain";
    options_.core = core_.functions();
    options_.path_monitor = [this](netext::PathMonitor::Handler handler) {
      // The handler is kept so that a test can report a path change itself, without a real network
      // monitor.
      path_handler_ = std::move(handler);
      ++monitors_started_;
      return Result<std::unique_ptr<netext::PathMonitor>, std::string>(
          std::make_unique<FakeMonitor>(&monitors_cancelled_));
    };
    // Reads tun_ at the time of the call, so a test can change the descriptor after the host is
    // built.
    options_.find_tun = [this] { return tun_; };
    options_.split_link = link_;
    link_->setProxy(proxy_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<ProviderHost> host() {
    // Providers of one test share this host until host_ is reset.
    if (!host_) host_ = std::make_shared<ProviderHost>(options_);
    return host_;
  }
  std::shared_ptr<PacketTunnelProvider> make_provider() {
    return std::make_shared<PacketTunnelProvider>(host(), system_);
  }

  std::optional<std::string> token() const {
    // Reads through a fresh object, so the answer is what was really stored and not something held
    // in memory.
    auto token = SystemKeychainToken(root_ / "keychain").read();
    if (!token) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(token->data()), token->size());
  }

  SuiteDefaults defaults() const {
    return *SuiteDefaults::open(root_ / "app-groups" / kAppGroup, kAppGroup);
  }

  // The expected errors share one domain and code and differ only in the message.
  ProviderError error(std::string message) const {
    return {.domain = "Quorvel.PacketTunnel", .code = 1, .message = std::move(message)};
  }

  // Stops and waits for the completion, which comes from the stop queue.
  void stop(PacketTunnelProvider& provider, StopReason reason) {
    // The wait has no time limit, so a completion that is never called hangs the test. Waiting
    // also keeps `done` alive for the lambda that refers to it.
    std::promise<void> done;
    provider.stop_tunnel(reason, [&] { done.set_value(); });
    done.get_future().wait();
  }

  fs::path root_;
  base::log::Capture log_;
  // Declared before host_ and so destroyed after it, which keeps the functions usable while the
  // host goes away.
  FakeCore core_;
  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  std::shared_ptr<SplitProxyLink> link_ = std::make_shared<SplitProxyLink>();
  std::shared_ptr<FakeProxy> proxy_ = std::make_shared<FakeProxy>();
  netext::PathMonitor::Handler path_handler_;
  int monitors_started_ = 0;
  int monitors_cancelled_ = 0;
  // Any non-negative number would do; the tests expect apply() to return it, and -1 stands for no
  // descriptor found.
  std::int32_t tun_ = 7;
  ProviderHostOptions options_;
  std::shared_ptr<ProviderHost> host_;
};

TEST_F(ProviderTest, AStartWithoutOptionsIsTheSystemsAndForwardsOnlyTheAppsSettings) {
  // "other" must not reach the core: only "settings" is forwarded from the configuration.
  system_->configuration = {{"settings", R"({"kill_switch":true})"}, {"other", 1}};
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());

  EXPECT_TRUE(
      log_.contains(Level::info, "provider",
                    fmt::format("startTunnel (by the system; options: ; pid {})", ::getpid())));
  EXPECT_TRUE(log_.contains(Level::info, "provider", "the app's settings: given"));
  const auto container = root_ / "app-groups" / kAppGroup;
  EXPECT_EQ(core_.start_paths, std::vector<std::string>{container.string()});
  // owner_all is mode 0700, so other users cannot enter the container.
  EXPECT_EQ(fs::status(container).permissions(), fs::perms::owner_all);
  EXPECT_EQ(core_.started, (std::vector<json>{{{"settings", R"({"kill_switch":true})"}}}));
  EXPECT_EQ(outcome.calls, 0);  // pending until settings are applied

  // A second start reuses the running core; without app settings it forwards "{}".
  system_->configuration = json::object();
  provider->start_tunnel(json::object(), outcome.completion());
  EXPECT_EQ(core_.start_paths.size(), 1u);
  EXPECT_EQ(core_.started.back(), json::object());
  EXPECT_TRUE(log_.contains(Level::info, "provider", "the app's settings: none"));
}

TEST_F(ProviderTest, AStartIdCountsAsTheAppsOnlyOnceAndATokenIsKeptEitherWay) {
  // A start_id counts only if it equals the id stored here beforehand.
  ASSERT_TRUE(defaults().setString("QVStartID", "start-1"));
  auto provider = make_provider();
  const json options = {{"connect", {{"location", "de"}, {"token", "tok-1"}}},
                        {"start_id", "start-1"}};
  StartOutcome outcome;
  provider->start_tunnel(options, outcome.completion());
  EXPECT_EQ(core_.started.back(), options);
  EXPECT_TRUE(log_.contains(Level::info, "provider",
                            fmt::format("startTunnel (by the app; options: connect,start_id; "
                                        "pid {})",
                                        ::getpid())));
  // The match used up the stored id, which is why the same options count as the system's next
  // time.
  EXPECT_EQ(defaults().stringForKey("QVStartID"), std::nullopt);
  EXPECT_EQ(token(), "tok-1");

  // The same start again, and one whose id was never stored: the system's, token still kept.
  const json other = {{"connect", {{"token", "tok-2"}}}, {"start_id", "unknown"}};
  // Both starts now have an id that matches nothing. Each still stores its token, so the last one,
  // "tok-2", remains.
  for (const auto& each : {options, other}) provider->start_tunnel(each, outcome.completion());
  // A system start forwards only the configuration's settings, and there are none here, so the
  // location and token do not reach the core.
  EXPECT_EQ(core_.started[1], json::object());
  EXPECT_EQ(core_.started[2], json::object());
  EXPECT_EQ(token(), "tok-2");

  // "connect" without "start_id" is the app's own start; a start_id that is no text is ignored.
  for (const auto& each :
       {json{{"connect", json::object()}}, json{{"connect", json::object()}, {"start_id", 5}}}) {
    provider->start_tunnel(each, outcome.completion());
    EXPECT_EQ(core_.started.back(), each);
  }
  // The token is never in the log.
  for (const auto& record : log_.records()) {
    // Both tokens begin with "tok-", so one search covers them.
    EXPECT_EQ(record.message.find("tok-"), std::string::npos) << record.message;
  }
}

TEST_F(ProviderTest, ForgetTokenDeletesTheTokenAndFailsTheStartWithoutTheCore) {
  SystemKeychainToken(root_ / "keychain").store("old-token");
  auto provider = make_provider();
  StartOutcome outcome;
  // The key's presence is what counts: even with the value false the start is refused, and the new
  // token beside it is not stored.
  provider->start_tunnel(json{{"forget_token", false}, {"connect", {{"token", "new-token"}}}},
                         outcome.completion());
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, error("Signed out"));
  EXPECT_EQ(token(), std::nullopt);
  // No start path was recorded, so the start ended before the core was touched.
  EXPECT_TRUE(core_.start_paths.empty());
  EXPECT_TRUE(core_.started.empty());
}

TEST_F(ProviderTest, AFailedCoreStartFailsTheStartAndTheNextStartTriesAgain) {
  core_.start_result = false;
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  EXPECT_EQ(outcome.error, error("The VPN core could not start"));
  EXPECT_TRUE(log_.contains(Level::error, "provider", "the core did not start"));

  core_.start_result = true;
  StartOutcome second;
  provider->start_tunnel(std::nullopt, second.completion());
  // Two paths are two attempts. Only the second went on to start_tunnel, hence the single entry in
  // `started`.
  EXPECT_EQ(core_.start_paths.size(), 2u);
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(core_.started.size(), 1u);
}

TEST_F(ProviderTest, AMissingAppGroupContainerFailsTheStart) {
  // A regular file where the folder should be keeps the container from being created, even for
  // root, whom permissions would not stop.
  std::ofstream(root_ / "app-groups") << "a file, not a folder";
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  EXPECT_EQ(outcome.error, error("The VPN core could not start"));
  EXPECT_TRUE(log_.contains(Level::error, "provider", "no App Group container"));
  EXPECT_TRUE(core_.start_paths.empty());
}

TEST_F(ProviderTest, OnlyTheLatestPendingStartIsCompletedByAppliedSettings) {
  auto provider = make_provider();
  StartOutcome first, second;
  provider->start_tunnel(std::nullopt, first.completion());
  provider->start_tunnel(std::nullopt, second.completion());

  EXPECT_EQ(core_.apply(kTunnelSettings), 7);
  // The second start replaced the first one's completion, which is dropped without a call.
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.error, std::nullopt);
  EXPECT_TRUE(log_.contains(Level::info, "provider", "applying tunnel settings"));
  ASSERT_EQ(system_->applied.size(), 1u);
  EXPECT_EQ(system_->applied[0]->ipv4->addresses, std::vector<std::string>{"10.2.0.5"});
  EXPECT_EQ(system_->applied[0]->mtu, 1420);
  // The inside ranges are the interface address and the DNS server. The server's text has no
  // prefix and appears as a single host, /32.
  EXPECT_EQ(link_->inside(), (std::vector<Cidr>{{"10.2.0.5", 32, false}, {"10.2.0.1", 32, false}}));

  // A later application while the tunnel runs completes nothing more.
  EXPECT_EQ(core_.apply(kTunnelSettings), 7);
  EXPECT_EQ(second.calls, 1);
}

TEST_F(ProviderTest, KillSwitchBlockSettingsCompleteThePendingStart) {
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  TunnelSettings tunnel;
  tunnel.addresses = {"10.0.0.1"};
  // Gives the link a range to begin with, so that the empty result at the end shows the block
  // settings cleared it.
  link_->tunnelApplied(tunnel);
  EXPECT_EQ(core_.apply(kBlockSettings), 7);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_TRUE(log_.contains(Level::info, "provider", "applying block settings"));
  EXPECT_EQ(link_->inside(), std::nullopt);
}

TEST_F(ProviderTest, AFailedApplicationLeavesTheStartPending) {
  struct Case {
    const char* name;
    const char* settings;
    std::function<void(ProviderTest&)> arrange;
    const char* logged;
  };
  // Each case breaks one step of an application: decoding, the system's verdict, its answer in
  // time, or the search for the descriptor.
  const Case cases[] = {
      {"undecodable", R"({"mode":"tunnel"})", [](ProviderTest&) {},
       "bad network settings from the core: missing field `remote_address`"},
      {"refused", kTunnelSettings,
       [](ProviderTest& t) { t.system_->refusal = t.error("no route to the tunnel"); },
       "network settings refused: no route to the tunnel"},
      {"unanswered", kTunnelSettings,
       [](ProviderTest& t) {
         // With no answer coming and a timeout of zero, the wait gives up at once instead of after
         // 30 seconds.
         t.system_->answers = false;
         t.options_.settingsTimeout = std::chrono::milliseconds(0);
       },
       "the system did not apply the network settings in time"},
      {"no utun", kTunnelSettings, [](ProviderTest& t) { t.tun_ = -1; },
       "no utun descriptor found"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    *system_ = FakeSystem{};
    // The cases share one fixture, so whatever an earlier case changed is put back before the next
    // one arranges its own failure.
    tun_ = 7;
    options_.settingsTimeout = std::chrono::seconds(30);
    // The old host was built before this case's options; dropping it makes make_provider() build a
    // new one after arrange has run.
    host_.reset();
    each.arrange(*this);
    auto provider = make_provider();
    StartOutcome outcome;
    provider->start_tunnel(std::nullopt, outcome.completion());
    // Removes the records of the start, so that those checked below come from the application
    // alone.
    log_.clear();

    EXPECT_EQ(core_.apply(each.settings), -1);
    // Only the unanswered case has kept a completion. Calling it after the timeout must neither
    // crash nor complete the start.
    if (system_->late) system_->late(std::nullopt);  // too late: fills what nobody waits on
    // The start is not failed either: it stays pending, and the core learns of the failure from
    // the -1.
    EXPECT_EQ(outcome.calls, 0);
    const auto records = log_.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, Level::error);
    EXPECT_THAT(records.back().message, ::testing::StartsWith(each.logged));
    // The link must not list inside ranges for a tunnel that did not come up, also when the system
    // accepted the settings and only the descriptor was missing.
    EXPECT_EQ(link_->inside(), std::nullopt);
  }
}

TEST_F(ProviderTest, ReassertingFollowsTheCoreStateOnlyAfterTheStartCompleted) {
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  core_.state("connecting");
  // Until the start completes, core states do not touch the flag.
  EXPECT_TRUE(system_->reasserting_calls.empty());

  ASSERT_EQ(core_.apply(kTunnelSettings), 7);
  // The flag begins as false, so of these calls only "reconnecting" changes it. The four raw
  // events after "blocked" have a type that is no text, bad JSON, another event name and null
  // pointers, and must all be ignored.
  core_.state("connected");  // already not reasserting
  core_.state("reconnecting");
  core_.state("blocked");  // already reasserting
  core_.callbacks.event(core_.context, "state", R"({"state":{"type":5}})");
  core_.callbacks.event(core_.context, "state", "not json");
  core_.callbacks.event(core_.context, "other", R"({"state":{"type":"connected"}})");
  core_.callbacks.event(core_.context, nullptr, nullptr);
  EXPECT_EQ(system_->reasserting_calls, std::vector<bool>{true});
  core_.state("disconnected");
  core_.state("connected");
  // Two more states add a single call: the flag is set only when it changes.
  EXPECT_EQ(system_->reasserting_calls, (std::vector<bool>{true, false}));
  // An event without a name is logged as "?".
  EXPECT_TRUE(log_.contains(Level::debug, "provider", "core event ?"));
  EXPECT_TRUE(log_.contains(Level::debug, "provider", "core event other"));
}

TEST_F(ProviderTest, StopReasonsReachTheCoreAndOnlyAUserStopCancelsTheSplitProxy) {
  // Each row holds the stop reason, the number the core must get and how often the split proxy is
  // cancelled. Reasons without a number of their own share 1.
  const std::tuple<StopReason, std::int32_t, int> cases[] = {
      {StopReason::UserInitiated, 0, 1},
      {StopReason::ProviderFailed, 2, 0},
      {StopReason::NoNetworkAvailable, 1, 0},
      {StopReason::Superceded, 1, 0},
  };
  auto provider = make_provider();
  for (const auto& [reason, number, cancels] : cases) {
    SCOPED_TRACE(static_cast<int>(reason));
    // One provider and one proxy serve all rows, so the count is reset and every row also checks a
    // start after a stop.
    proxy_->cancels = 0;
    StartOutcome outcome;
    provider->start_tunnel(std::nullopt, outcome.completion());
    ASSERT_EQ(core_.apply(kTunnelSettings), 7);
    // This counter runs on through the rows, so the stop is checked by its increase of one.
    const int cancelled = monitors_cancelled_;
    stop(*provider, reason);
    EXPECT_EQ(core_.stops.back(), number);
    EXPECT_EQ(proxy_->cancels, cancels);
    EXPECT_EQ(link_->inside(), std::nullopt);
    EXPECT_EQ(monitors_cancelled_, cancelled + 1);
    EXPECT_TRUE(log_.contains(Level::info, "provider",
                              fmt::format("stopTunnel (reason {})", static_cast<int>(reason))));
  }
  EXPECT_EQ(monitors_started_, 4);  // a new monitor for every start after a stop
}

TEST_F(ProviderTest, AStopDropsThePendingStartAndSkipsACoreThatNeverStarted) {
  core_.start_result = false;
  auto provider = make_provider();
  StartOutcome failed;
  provider->start_tunnel(std::nullopt, failed.completion());
  // The stop has to complete even though there is no running core to tell.
  stop(*provider, StopReason::UserInitiated);  // completes at once
  EXPECT_TRUE(core_.stops.empty());

  core_.start_result = true;
  StartOutcome pending;
  provider->start_tunnel(std::nullopt, pending.completion());
  stop(*provider, StopReason::UserInitiated);
  // Settings are still applied when no start is waiting, so the descriptor comes back; only the
  // completion is gone.
  ASSERT_EQ(core_.apply(kTunnelSettings), 7);
  EXPECT_EQ(pending.calls, 0);  // dropped, never called
}

TEST_F(ProviderTest, TheCoreEndingTheVpnFailsAPendingStartOrCancelsTheTunnel) {
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  // A null reason means that the user ended the VPN.
  core_.stopped(nullptr);
  EXPECT_EQ(outcome.error, error("The VPN was turned off"));
  EXPECT_TRUE(system_->cancels.empty());
  EXPECT_TRUE(log_.contains(Level::info, "provider", "the core ended the VPN: the user"));
  // Ending from the core's side cleans up as a user's stop does: the split proxy and the path
  // monitor are both cancelled.
  EXPECT_EQ(proxy_->cancels, 1);
  EXPECT_EQ(monitors_cancelled_, 1);

  const char* reason = R"({"message":"refused","problem":"denied"})";
  StartOutcome with_reason;
  provider->start_tunnel(std::nullopt, with_reason.completion());
  core_.stopped(reason);
  // The reason is passed on as the error's message unchanged, as JSON text.
  EXPECT_EQ(with_reason.error, error(reason));

  // No pending start: the tunnel is cancelled, with an error only when there is a reason.
  provider->start_tunnel(std::nullopt, outcome.completion());
  ASSERT_EQ(core_.apply(kTunnelSettings), 7);
  // Applied settings have already completed the start, so there is no completion left to fail and
  // the tunnel is cancelled instead.
  core_.stopped(nullptr);
  provider->start_tunnel(std::nullopt, outcome.completion());
  ASSERT_EQ(core_.apply(kTunnelSettings), 7);
  core_.stopped(reason);
  // Just two entries: the first two endings met a pending start and must not have cancelled the
  // tunnel too.
  EXPECT_EQ(system_->cancels,
            (std::vector<std::optional<ProviderError>>{std::nullopt, error(reason)}));
}

TEST_F(ProviderTest, CallbacksFindNoProviderOnceItIsGone) {
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  // Drops the test's only reference to the provider, while the fixture keeps the host and the core
  // keeps its callbacks.
  provider.reset();
  // With no provider to apply them, settings give -1 and do not reach the system, as the empty
  // `applied` below confirms.
  EXPECT_EQ(core_.apply(kTunnelSettings), -1);
  core_.stopped(nullptr);
  core_.state("connecting");
  EXPECT_TRUE(system_->applied.empty());
  EXPECT_TRUE(system_->cancels.empty());
  // The pending completion goes away with the provider and is not called.
  EXPECT_EQ(outcome.calls, 0);
}

// A sink that records what reaches it.
struct RecordingSink {
  // Shared with the sink's write function, so the lines stay valid for a sink that is still
  // installed after this object is gone.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  base::log::Sink sink(std::function<bool(Level, std::string_view)> accepts) const {
    return {.write =
                [lines = lines](Level, std::string_view target, std::string_view message) {
                  lines->push_back(fmt::format("{}: {}", target, message));
                },
            .accepts = std::move(accepts)};
  }
};

TEST_F(ProviderTest, TheHostsLogSurvivesTheCoreTakingTheProcessSink) {
  RecordingSink host, core;
  // A lower level is more severe, so this filter takes errors, warnings and infos and refuses
  // debug records.
  options_.host_log = host.sink([](Level level, std::string_view) { return level <= Level::info; });
  // The fake core installs this sink during its first start, as a core that logs only its own
  // target would.
  core_.log_sink = core.sink([](Level level, std::string_view target) {
    return target == "qv_reason" && level <= Level::info;
  });
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  base::log::info("qv_reason", "a reason");
  base::log::debug("provider", "dropped by both filters");
  core_.callbacks.log(core_.context, 3, "a core line\n");
  // The core's sink gets its own target and nothing from the provider; the host log below does not
  // repeat the record.
  EXPECT_EQ(*core.lines, std::vector<std::string>{"qv_reason: a reason"});
  // The list begins with the line the fake logs just after taking the sink, and the provider's own
  // lines still follow. The newline at the end of a core line is gone.
  EXPECT_EQ(*host.lines,
            (std::vector<std::string>{"core: the VPN core started",
                                      "provider: the app's settings: none", "core: a core line"}));
}

TEST(PathJsonTest, NamesTheFirstInterfaceKindInOrder) {
  // Several flags can be set at once; wifi goes before cellular and cellular before wired. With no
  // flag the kind is "other", and "secure" is null throughout.
  const std::pair<netext::Path, const char*> cases[] = {
      {{.satisfied = true, .uses_wifi = true, .uses_wired = true},
       R"({"satisfied":true,"interface":"wifi","secure":null})"},
      {{.satisfied = true, .uses_cellular = true, .uses_wired = true},
       R"({"satisfied":true,"interface":"cellular","secure":null})"},
      {{.satisfied = true, .uses_wired = true},
       R"({"satisfied":true,"interface":"wired","secure":null})"},
      {{}, R"({"satisfied":false,"interface":"other","secure":null})"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(path_json(path), text);
}

TEST_F(ProviderTest, PathUpdatesReachTheCoreAsPathJson) {
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  provider->start_tunnel(std::nullopt, outcome.completion());
  // A second start without a stop between keeps the monitor that is already running.
  EXPECT_EQ(monitors_started_, 1);
  ASSERT_TRUE(path_handler_);
  // Plays the system reporting a change; the path has to arrive at the core as the same text that
  // path_json gives.
  path_handler_({.satisfied = true, .uses_wired = true});
  EXPECT_EQ(core_.paths,
            std::vector<std::string>{R"({"satisfied":true,"interface":"wired","secure":null})"});
}

TEST_F(ProviderTest, AppMessagesAreAnsweredOnceThroughTheCore) {
  auto provider = make_provider();
  std::vector<std::optional<std::vector<std::uint8_t>>> answers;
  auto record = [&](std::optional<std::vector<std::uint8_t>> data) { answers.push_back(data); };

  // Before the core runs: no data, at once, and the core is not asked.
  provider->handle_app_message({'h', 'i'}, record);
  // A message may come without a handler when the sender wants no answer, so the two messages give
  // one answer.
  provider->handle_app_message({'h', 'i'}, std::nullopt);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);
  EXPECT_TRUE(core_.messages.empty());

  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  provider->handle_app_message({'{', '}'}, record);
  // An empty message is still forwarded, as an empty string.
  provider->handle_app_message({}, record);
  provider->handle_app_message({'x'}, std::nullopt);
  EXPECT_EQ(core_.messages, (std::vector<std::string>{"{}", "", "x"}));
  ASSERT_EQ(core_.replies.size(), 3u);
  // Each reply goes back with the context recorded beside it, which ties it to its message. The
  // line break in the text is plain data and does not split the answer.
  core_.replies[0].second(core_.replies[0].first, "answer\nevent");
  // A null reply means no data, and the handler gets an empty optional, not an empty vector.
  core_.replies[1].second(core_.replies[1].first, nullptr);
  // The core answers this message as well, though nobody waits for it; the call has to be accepted
  // and adds no entry.
  core_.replies[2].second(core_.replies[2].first, "ignored");
  const std::string text = "answer\nevent";
  // The first entry is from before the core ran; the other two are the text and the null reply.
  EXPECT_EQ(answers,
            (std::vector<std::optional<std::vector<std::uint8_t>>>{
                std::nullopt, std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt}));
}

TEST_F(ProviderTest, SleepAndWakeReachOnlyARunningCore) {
  auto provider = make_provider();
  int slept = 0;
  provider->sleep([&] { ++slept; });
  provider->wake();
  // The system waits for this completion before sleeping, so it is called even without a core.
  EXPECT_EQ(slept, 1);
  EXPECT_EQ(core_.sleeps + core_.wakes, 0);

  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  provider->sleep([&] { ++slept; });
  provider->wake();
  EXPECT_EQ(slept, 2);
  EXPECT_EQ(core_.sleeps, 1);
  EXPECT_EQ(core_.wakes, 1);
}

TEST_F(ProviderTest, ReadTokenGivesTheLengthAndCopiesOnlyWhenItFits) {
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  // Without a stored token the length is 0.
  EXPECT_EQ(core_.callbacks.read_token(core_.context, nullptr, 0), 0);

  SystemKeychainToken(root_ / "keychain").store("secret-token");
  std::uint8_t buffer[32];
  // The filler shows which bytes a call has written.
  std::memset(buffer, '#', sizeof buffer);
  // The token has 12 bytes and the buffer is given as 4: the needed length is returned and nothing
  // is written, not even a part.
  EXPECT_EQ(core_.callbacks.read_token(core_.context, buffer, 4), 12);
  EXPECT_EQ(buffer[0], '#');
  // A null buffer asks for the length only, whatever capacity is claimed.
  EXPECT_EQ(core_.callbacks.read_token(core_.context, nullptr, 64), 12);
  // An exact fit is enough, as no room is needed for a terminator: the 13th byte is still the
  // filler.
  EXPECT_EQ(core_.callbacks.read_token(core_.context, buffer, 12), 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 13), "secret-token#");
}

TEST_F(ProviderTest, CoreLinesAreLoggedAtTheirLevel) {
  auto provider = make_provider();
  StartOutcome outcome;
  provider->start_tunnel(std::nullopt, outcome.completion());
  // The start logs lines of its own, which would upset the exact comparison below.
  log_.clear();
  // Levels 1 to 4 have their own entries, and a number outside them, here 9, is logged as debug.
  const std::pair<std::int32_t, Level> cases[] = {
      {1, Level::error}, {2, Level::warn}, {3, Level::info}, {4, Level::debug}, {9, Level::debug}};
  for (const auto& [level, expected] : cases) {
    core_.callbacks.log(core_.context, level, "a core line\n");
  }
  // A null line is ignored: the five expected records leave no room for one.
  core_.callbacks.log(core_.context, 1, nullptr);
  std::vector<base::log::Record> expected_records;
  for (const auto& [level, expected] : cases) {
    expected_records.push_back({expected, "core", "a core line"});
  }
  EXPECT_EQ(log_.records(), expected_records);
}

TEST_F(ProviderTest, OptionsThatCannotBeWrittenAsJsonAreForwardedAsAnEmptyObject) {
  auto provider = make_provider();
  StartOutcome outcome;
  // These bytes are not UTF-8, which the JSON library refuses to write out. "connect" without a
  // start_id makes this the app's start, so its options would otherwise be forwarded whole.
  provider->start_tunnel(json{{"connect", {{"location", std::string("\xff\xfe")}}}},
                         outcome.completion());
  EXPECT_EQ(core_.started.back(), json::object());
}

}  // namespace
}  // namespace qv::tunnel_extension
