// The command router in this process over a temporary state folder, with a wall clock that only
// the router's own pauses move.

#include "qv/browser_core/command_router.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "record_builders.hpp"
#include "store_fixture.hpp"

namespace qv::browser_core::testing {
namespace {

using namespace std::chrono_literals;

class StillClock final : public base::WallClock {
 public:
  std::uint64_t unix_seconds() const override { return static_cast<std::uint64_t>(millis / 1000); }
  double unix_millis() const override { return millis; }
  // Whole milliseconds of this size are exact in a double, so ages of 89,999 and 90,000, or an
  // expiry one millisecond ahead, compare without rounding error.
  std::atomic<double> millis = 1'800'000'000'000.0;
};

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value::null();
}

class RouterTest : public ::testing::Test {
 protected:
  // Each call makes a new router over the same store and clock. Its pause callback holds this, so
  // it must not outlive the fixture.
  ExtensionCommandRouter router(std::optional<ExtensionCommandRouter::ProviderSync> sync = {}) {
    // The pause callback returns at once after moving the clock by the pause asked for. A full 12
    // s wait therefore takes no real time, yet leaves the clock 12,000 ms later and sleeps_ raised
    // by the number of pauses.
    return ExtensionCommandRouter({.store = store_,
                                   .notify_folder = folder_.path() / "notify",
                                   .version = "2.0.4",
                                   .applyTimeout = 12s,
                                   .providerSync = std::move(sync),
                                   .openApp = [](AppRoute) {},
                                   .clock = &clock_,
                                   .sleep =
                                       [this](std::chrono::milliseconds pause) {
                                         ++sleeps_;
                                         clock_.millis = clock_.millis + pause.count();
                                       }});
  }

  // A runtime record whose heartbeat is `age` milliseconds old.
  void runtime(RuntimeState record, double age = 0) {
    // Any heartbeat the caller set is overwritten. A snapshot carries servers and account as well
    // as the runtime, so the stored ones are read back and passed along to survive the mirror. A
    // failed assertion ends only this helper, not the test that called it.
    record.heartbeat = clock_.millis - age;
    ASSERT_TRUE(store_.mirror(snapshot(record, store_.servers(), store_.account())));
  }
  void sign_in() { ASSERT_TRUE(store_.writeAccount(account("a@b.c"))); }
  void settings(const std::function<void(SharedSettings&)>& edit) {
    SharedSettings s = store_.settings();
    edit(s);
    ASSERT_TRUE(store_.replaceSettings(s));
  }

  TempFolder folder_;
  // Must stay below folder_: members are built in order of declaration, and this path is taken
  // from the folder.
  SharedStore store_{folder_.path() / "state"};
  StillClock clock_;
  int sleeps_ = 0;
};

TEST_F(RouterTest, TheStateViewFollowsAccountLivenessAndProbe) {
  const auto connected = [](std::optional<std::string> error = {}) {
    RuntimeState r;
    r.status = ConnectionStatus::connected;
    r.ip = "198.51.100.7";
    r.error = std::move(error);
    return r;
  };
  // The probe time of 1 is far behind the clock, yet the row with another address still expects
  // unprotected, so an old probe is not dropped for its age.
  const auto probe = [](std::string node, std::optional<std::string> ip) {
    return BrowserProbe{.node = std::move(node), .ip = std::move(ip), .at = 1};
  };
  const std::string kTurnOn = "Turn on browser protection in the Quorvel app.";
  const std::string kRelay =
      "The browser is not using your Quorvel route. Turn off any other proxy or VPN it uses, "
      "then check again.";
  // The age is in milliseconds and matters only with a runtime record. The last field says whether
  // the view passes on the proxy's address, which it does for a live record even when signed out.
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<RuntimeState> runtime;
    double age;
    bool desired;
    std::optional<BrowserProbe> probe;
    std::string egress;
    ConnectionStatus status;
    std::optional<std::string> error;
    std::optional<AppRoute> app;
    bool shows_runtime;
  };
  const std::vector<Case> cases = {
      {"nothing at all",
       false,
       {},
       0,
       false,
       {},
       "",
       ConnectionStatus::disconnected,
       {},
       AppRoute::signin,
       false},
      {"heartbeat 90000 ms old",
       true,
       connected(),
       90'000,
       true,
       {},
       "",
       ConnectionStatus::blocked,
       kTurnOn,
       AppRoute::setup,
       false},
      {"heartbeat 90000 ms old, not wanted",
       true,
       connected(),
       90'000,
       false,
       {},
       "",
       ConnectionStatus::disconnected,
       kTurnOn,
       AppRoute::setup,
       false},
      {"heartbeat 89999 ms old",
       true,
       connected(),
       89'999,
       true,
       {},
       "",
       ConnectionStatus::connected,
       {},
       {},
       true},
      {"signed out while connected",
       false,
       connected("E"),
       0,
       true,
       {},
       "",
       ConnectionStatus::disconnected,
       "E",
       AppRoute::signin,
       true},
      {"probe sees another address",
       true,
       connected(),
       0,
       true,
       probe("de-1", "203.0.113.9"),
       "198.51.100.7",
       ConnectionStatus::unprotected,
       kRelay,
       {},
       true},
      {"probe sees the exit",
       true,
       connected("E"),
       0,
       true,
       probe("de-1", "198.51.100.7"),
       "198.51.100.7",
       ConnectionStatus::connected,
       "E",
       {},
       true},
      {"probe on another node",
       true,
       connected(),
       0,
       true,
       probe("nl-1", "203.0.113.9"),
       "198.51.100.7",
       ConnectionStatus::connected,
       {},
       {},
       true},
      {"probe without an address",
       true,
       connected(),
       0,
       true,
       probe("de-1", {}),
       "198.51.100.7",
       ConnectionStatus::connected,
       {},
       {},
       true},
      {"exit without an egress address",
       true,
       connected(),
       0,
       true,
       probe("de-1", "203.0.113.9"),
       "",
       ConnectionStatus::connected,
       {},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the wipe, a row would inherit its predecessor's records: the signed-out row follows
    // a signed-in one and would find its account. The folder is made again because store_ itself
    // is not rebuilt.
    std::filesystem::remove_all(store_.directory());
    std::filesystem::create_directories(store_.directory());
    auto egress = c.egress.empty() ? std::nullopt : std::optional<std::string>(c.egress);
    ASSERT_TRUE(store_.writeServers({server("de-1", "https://p.quorvel.net/", egress)}));
    if (c.signed_in) sign_in();
    if (c.runtime) runtime(*c.runtime, c.age);
    settings([&](SharedSettings& s) {
      s.desired = c.desired;
      s.selected = "de-1";
      s.browserProbe = c.probe;
    });
    const auto view = router().state(clock_.millis);
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.error, c.error);
    EXPECT_EQ(view.appRequired, c.app);
    EXPECT_EQ(view.ip.has_value(), c.shows_runtime);
    EXPECT_EQ(view.desired, c.desired);
    EXPECT_EQ(view.servers.size(), 1u);
  }
  // A connecting proxy stays connecting whatever the probe saw.
  RuntimeState connecting;
  connecting.status = ConnectionStatus::connecting;
  runtime(connecting);
  EXPECT_EQ(router().state(clock_.millis).status, ConnectionStatus::connecting);
}

// A change is followed by polling only if a live proxy has yet to reach it. With the 12 s limit
// and 100 ms pauses, a proxy that never catches up costs 12,000 / 100 = 120 pauses.
TEST_F(RouterTest, ChangesWaitForTheProxyOnlyWhileItRuns) {
  sign_in();
  const auto connect = parsed(R"({"v":1,"type":"CONNECT"})");
  struct Case {
    const char* name;
    std::optional<std::int64_t> applied;  // none: no runtime record
    double age;
    int sleeps;
  };
  const std::vector<Case> cases = {
      {"no proxy", std::nullopt, 0, 0},
      {"a stale proxy", 0, 90'000, 0},
      {"a proxy that never applies", 0, 0, 120},
      {"a proxy already past the change", 1'000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(store_.directory() / "runtime.json");
    if (c.applied) {
      RuntimeState r;
      r.appliedRev = *c.applied;
      runtime(r, c.age);
    }
    sleeps_ = 0;
    // The third row leaves the clock 12,000 ms on, so elapsed time is measured from here. During
    // that wait the heartbeat ages to 12,000 ms, still under the 90,000 limit, and the proxy does
    // not turn stale halfway.
    const double started = clock_.millis;
    const auto answer = router().handle(connect);
    // Running out of time is no failure for the caller: the row with 120 pauses expects ok as
    // well.
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_EQ(clock_.millis - started, c.sleeps * 100.0);
  }
  // Each change posted the settings notification.
  EXPECT_TRUE(
      std::filesystem::exists(folder_.path() / "notify" / "com.hollin.quorvel.safari.settings"));
}

TEST_F(RouterTest, AProviderSyncReplacesTheNotificationAndThePolling) {
  sign_in();
  RuntimeState never;
  runtime(never);
  int synced = 0;
  const auto routed = router([&] { ++synced; });
  for (const char* message :
       {R"({"v":1,"type":"STATE"})", R"({"v":1,"type":"CONNECT"})",
        R"({"v":1,"type":"DIAGNOSTICS"})", R"({"v":1,"type":"SAFARI_PROBE","node":"de-1"})"}) {
    EXPECT_EQ(routed.handle(parsed(message))["ok"], true) << message;
  }
  // One sync for each of the four messages, STATE and DIAGNOSTICS included.
  EXPECT_EQ(synced, 4);
  EXPECT_EQ(sleeps_, 0);
  // The folder itself must be absent: a posted notification would have created it.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "notify"));
  ASSERT_TRUE(store_.settings().browserProbe);
  EXPECT_FALSE(store_.settings().browserProbe->ip);
}

TEST_F(RouterTest, PairingAnswersOnlyACodeThatExpiresLater) {
  const auto pair = parsed(R"({"v":1,"type":"PAIR_START"})");
  const auto pending = [&](double expires, std::optional<std::string> error) {
    RuntimeState r;
    // A revision of 1,000 keeps the router from waiting. A 12,000 ms wait would move the clock
    // past the code's expiry and spoil the comparison at the edge.
    r.appliedRev = 1'000;
    r.error = std::move(error);
    r.pairing = PairingCode{.userCode = "C", .verificationURL = "https://x/", .expiresAt = expires};
    runtime(r);
  };
  // Expiring at this very millisecond is already too late; one millisecond more, as in the last
  // case, is enough. The proxy's own error, where there is one, takes the place of the general
  // message.
  pending(clock_.millis, std::nullopt);
  EXPECT_EQ(router().handle(pair)["error"], "Unable to start sign-in. Try again.");
  pending(clock_.millis, "The service is busy.");
  EXPECT_EQ(router().handle(pair)["error"], "The service is busy.");
  pending(clock_.millis + 1, std::nullopt);
  EXPECT_EQ(router().handle(pair)["value"], (json::Json{{"userCode", "C"},
                                                        {"verificationUriComplete", "https://x/"},
                                                        {"expiresAt", clock_.millis + 1}}));
  // Three commands, three raises: the two that ended in an error count as well.
  EXPECT_EQ(store_.settings().pairSeq, 3);
}

TEST(MergePreferences, FlagsListsAndTheControlDomainCheck) {
  // The second server's address has no host to compare with. It takes part in the exclusion checks
  // without making them fail.
  const std::vector<Server> catalogue = {server("de-1", "https://probe.de1.quorvel.net/check"),
                                         server("nl-1", "not a url")};
  Preferences stored = Preferences::defaults();
  const std::string kUsed =
      "This domain is used to verify protection. Choose a different exclusion.";
  const std::string kDomains = "Enter domains such as example.com, without URLs or wildcards.";
  // The expected error decides the branch: with none, check inspects the merged result, otherwise
  // check is not called and may be null.
  struct Case {
    std::string changes;
    std::vector<std::string> stored_exclusions;
    std::vector<Server> servers;
    std::string error;
    std::function<void(const Preferences&)> check;
  };
  const auto same = [](const Preferences& p) { EXPECT_EQ(p, Preferences::defaults()); };
  // The exclusion check works on whole labels and ignores case: quorvel.net is refused as a parent
  // of probe.de1.quorvel.net, while orvel.net only matches the end of the text and passes. It
  // covers the merged result, so an empty change over a stored de1.quorvel.net is refused too.
  // Flags must be JSON booleans, and one bad flag fails the whole change; unknown keys are
  // skipped. Favorites must name a server in the list, so with no servers only an empty set
  // passes.
  const std::vector<Case> cases = {
      {R"({"ads":false})",
       {},
       catalogue,
       "",
       [](const Preferences& p) {
         auto expected = Preferences::defaults();
         expected.ads = false;
         EXPECT_EQ(p, expected);
       }},
      {R"({"ads":"false"})", {}, catalogue, "Invalid preference.", nullptr},
      {R"({"autoReconnect":true,"vpnOverride":0})", {}, catalogue, "Invalid preference.", nullptr},
      {R"({"killSwitch":false,"unknown":1})",
       {},
       catalogue,
       "",
       [](const Preferences& p) { EXPECT_EQ(p.killSwitch, false); }},
      {R"({"exclusions":["a.com",1]})", {}, catalogue, kDomains, nullptr},
      {R"({"exclusions":"a.com"})", {}, catalogue, kDomains, nullptr},
      {R"({"exclusions":["Probe.DE1.quorvel.net"]})", {}, catalogue, kUsed, nullptr},
      {R"({"exclusions":["quorvel.net"]})", {}, catalogue, kUsed, nullptr},
      {R"({"exclusions":["orvel.net"]})",
       {},
       catalogue,
       "",
       [](const Preferences& p) {
         EXPECT_EQ(p.exclusions, std::vector<std::string>{"orvel.net"});
       }},
      {R"({})", {"de1.quorvel.net"}, catalogue, kUsed, nullptr},
      {R"({"exclusions":[]})",
       {"de1.quorvel.net"},
       catalogue,
       "",
       [](const Preferences& p) { EXPECT_TRUE(p.exclusions.empty()); }},
      {R"({"favorites":[]})",
       {},
       catalogue,
       "",
       [](const Preferences& p) { EXPECT_TRUE(p.favorites.empty()); }},
      {R"({"favorites":["nl-1","zz"]})", {}, catalogue, "Unknown favorite.", nullptr},
      {R"({"favorites":"de-1"})", {}, catalogue, "Unknown favorite.", nullptr},
      {R"({"favorites":["de-1"]})", {}, {}, "Unknown favorite.", nullptr},
      {R"({"exclusions":["quorvel.net"]})",
       {},
       {},
       "",
       [](const Preferences& p) { EXPECT_EQ(p.exclusions.size(), 1u); }},
      {R"({"favorites":[]})", {}, {}, "", same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    stored.exclusions = c.stored_exclusions;
    const auto merged = mergePreferences(parsed(c.changes), stored, c.servers);
    if (c.error.empty()) {
      ASSERT_TRUE(merged) << merged.error().message();
      c.check(*merged);
    } else {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qv::browser_core::testing
