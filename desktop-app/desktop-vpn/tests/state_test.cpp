/*
 * Checks how the VPN link disconnects, reports its state, tells the window about changes and signs
 * out, and what plain results the shell's hooks get. Each fixture test sets the reported statuses
 * and scripts the answers of a fake native side, then invokes a command and compares its JSON, the
 * window's events and the recorded native calls. The last known state and the saved file contents
 * live behind lock_state, which tests use both to prepare a case and to inspect it. Waits run on a
 * virtual clock, so their length can be checked without spending it.
 */
#include <gmock/gmock.h>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop_vpn/hooks.hpp"
#include "qv/desktop_vpn/settings.hpp"
#include "qv/desktop_vpn/sign_out.hpp"
#include "qv/desktop_vpn/tunnel_state.hpp"
#include "vpn_test_support.hpp"

namespace qv::desktop_vpn {
namespace {

using ::testing::ElementsAre;
using testing::FakeIkev2;
using testing::VpnFixture;
using namespace std::string_literals;

const std::string kDisconnectedEvent =
    R"({"type":"state_changed","state":{"type":"disconnected"}})";

// Renders success and failure alike, so a table can expect a state object or, for an error, a
// quoted string in the same column.
std::string text(const commands::Outcome& outcome) {
  return json::compact(outcome ? *outcome : outcome.error());
}

std::string state_text(const ipc::TunnelState& state) {
  return json::to_compact(state);
}

class DisconnectTest : public VpnFixture {};

TEST_F(DisconnectTest, PacketTunnelOutcomes) {
  // before is the status when the command starts, and after_stop the one that stopping leads to,
  // with nullopt for no change. stored is the state the link already holds, which decides whether
  // an event is due: going to disconnected is told to the window unless that was stored already.
  struct Case {
    std::string name;
    VpnStatus before;
    std::optional<VpnStatus> after_stop;
    testing::Reply stop;
    std::optional<ipc::TunnelState> stored;
    std::string answer;
    std::vector<std::string> emitted;
    std::chrono::seconds took;
  };
  const Case cases[] = {
      {"already down",
       VpnStatus::Disconnected,
       std::nullopt,
       {0, nullptr},
       std::nullopt,
       R"({"type":"disconnected"})",
       {kDisconnectedEvent},
       std::chrono::seconds(0)},
      {"already down and told",
       VpnStatus::Disconnected,
       std::nullopt,
       {0, nullptr},
       ipc::tunnel_state::Disconnected{},
       R"({"type":"disconnected"})",
       {},
       std::chrono::seconds(0)},
      {"no configuration",
       VpnStatus::Invalid,
       std::nullopt,
       {0, nullptr},
       std::nullopt,
       R"({"type":"disconnected"})",
       {kDisconnectedEvent},
       std::chrono::seconds(0)},
      {"goes down",
       VpnStatus::Connected,
       VpnStatus::Disconnected,
       {0, nullptr},
       std::nullopt,
       R"({"type":"disconnected"})",
       {kDisconnectedEvent},
       std::chrono::seconds(0)},
      {"stays disconnecting",
       VpnStatus::Connected,
       VpnStatus::Disconnecting,
       {0, nullptr},
       std::nullopt,
       R"({"type":"disconnecting"})",
       {R"({"type":"state_changed","state":{"type":"disconnecting"}})"},
       std::chrono::seconds(10)},
      {"configurations unreadable",
       VpnStatus::Connected,
       std::nullopt,
       {1, "the configurations could not be loaded"},
       ipc::tunnel_state::Connecting{"x"},
       R"("the configurations could not be loaded")",
       {},
       std::chrono::seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window and link for each case keep earlier events and stored states out of the
    // comparison. The clock is shared and keeps its time, so the duration is measured from began.
    VpnFixture::window = std::make_shared<desktop_link::RecordingSink>();
    link = std::make_shared<Link>(std::make_shared<native_vpn::NativeBridge>(native), file_path(),
                                  window, clock, &clock);
    set_status(c.before);
    link->lock_state()->tunnel_state = c.stored;
    native->stop_answer = c.stop;
    // Plays the system's part: the status changes while the stop request is being handled, before
    // the command looks at it again.
    native->on_stop = [&] {
      if (c.after_stop) set_status(*c.after_stop);
    };
    const auto began = clock.now();
    EXPECT_EQ(text(invoke("vpn_disconnect")), c.answer);
    EXPECT_EQ(events("service-event"), c.emitted);
    // A tunnel that stays in Disconnecting is waited for during ten seconds, after which the
    // command answers with disconnecting instead of failing. The other cases take no time at all.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - began), c.took);
    // After a successful stop the answer is also what the link stores. If the stop fails, the
    // earlier state stays and no event is sent.
    EXPECT_EQ(link->lock_state()->tunnel_state,
              c.stop.code == 0 ? std::optional(json::from_text<ipc::TunnelState>(c.answer).value())
                               : c.stored);
    EXPECT_TRUE(native->calls_of("send").empty()) << "the core is never asked";
  }
}

// The packet tunnel is asked to stop even though it is already reported down. Releasing the lease
// needs the sign-in token, so without one the release is skipped, but the held lease is still
// removed from the saved file.
TEST_F(DisconnectTest, IkevTwoFirstThenThePacketTunnel) {
  for (bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in);
    auto handle = std::make_shared<FakeIkev2>();
    handle->on_stop = [&] { set_ikev2_status(VpnStatus::Disconnected); };
    link->install_ikev2(handle);
    native->token_value = signed_in ? std::optional<std::string>("t-1") : std::nullopt;
    // The fake is shared by both rounds, so its calls are cleared for ops() to show this
    // disconnect alone.
    native->calls.clear();
    link->lock_state()->file.ikev2 = desktop_link::Ikev2Held{"lease-1", "nl-ams", {}};
    set_ikev2_status(VpnStatus::Connected);
    set_status(VpnStatus::Disconnected);
    EXPECT_EQ(text(invoke("vpn_disconnect")), R"({"type":"disconnected"})");
    EXPECT_EQ(handle->stops, 1);
    EXPECT_EQ(handle->released.size(), signed_in ? 1u : 0u);
    if (signed_in) {
      EXPECT_EQ(handle->released[0], std::make_pair("lease-1"s, "t-1"s));
    }
    EXPECT_EQ(desktop_link::load_link_file(file_path()).ikev2, std::nullopt);
    EXPECT_THAT(native->ops(), ElementsAre("stop"));
  }
}

class TunnelStateTest : public VpnFixture {};

// The reported status alone cannot prove a working connection, so even Connected shows as
// connecting until the core has spoken. A missing location becomes an empty string, and the states
// for going down and being down ignore it.
TEST_F(TunnelStateTest, VisibleStateFromTheReports) {
  const struct {
    VpnStatus tunnel;
    std::optional<std::string> location;
    std::string state;
  } cases[] = {
      {VpnStatus::Connected, "de-fra", R"({"type":"connecting","location":"de-fra"})"},
      {VpnStatus::Reasserting, "de-fra", R"({"type":"connecting","location":"de-fra"})"},
      {VpnStatus::Connecting, std::nullopt, R"({"type":"connecting","location":""})"},
      {VpnStatus::Disconnecting, "de-fra", R"({"type":"disconnecting"})"},
      {VpnStatus::Invalid, "de-fra", R"({"type":"disconnected"})"},
  };
  // An IKEv2 connection takes precedence over the packet tunnel, so it is reported down here for
  // the packet tunnel's status to decide the result.
  set_ikev2_status(VpnStatus::Disconnected);
  for (const auto& c : cases) {
    set_status(c.tunnel);
    link->lock_state()->file.location = c.location;
    EXPECT_EQ(state_text(link::visible_state(*link)), c.state);
  }
}

TEST_F(TunnelStateTest, CurrentStateNeverFails) {
  link->lock_state()->file.location = "de-fra";
  set_status(VpnStatus::Disconnected);
  EXPECT_EQ(text(invoke("vpn_state")), R"({"type":"disconnected"})");
  EXPECT_TRUE(native->calls.empty()) << "no request while the tunnel is down";

  set_status(VpnStatus::Connecting);
  // Nothing answers for the core yet, so the command gives up after fifteen seconds on the virtual
  // clock and falls back to the state seen in the reports.
  const auto began = clock.now();
  EXPECT_EQ(text(invoke("vpn_state")), R"({"type":"connecting","location":"de-fra"})");
  EXPECT_EQ(clock.now() - began, std::chrono::seconds(15));

  const ipc::TunnelState blocked = ipc::tunnel_state::Blocked{"no network"};
  // Once the core answers, its state is passed on unchanged, although the status is still
  // Connecting.
  core_answers([&](const ipc::Request&) { return ipc::response::State{blocked}; });
  EXPECT_EQ(text(invoke("vpn_state")), state_text(blocked));
}

TEST_F(TunnelStateTest, IkevTwoViewComesFirst) {
  link->install_ikev2(std::make_shared<FakeIkev2>());
  set_status(VpnStatus::Connected);
  // The core would answer disconnected, so any result taken from it would stand out below.
  core_answers(
      [](const ipc::Request&) { return ipc::response::State{ipc::tunnel_state::Disconnected{}}; });
  // Split tunnelling is switched on with an app, since that is what makes the connected state
  // carry the message that it does not apply to IKEv2.
  ipc::Settings settings;
  settings.split_tunnel.enabled = true;
  settings.split_tunnel.apps = {"/opt/a"};
  {
    auto state = link->lock_state();
    state->file.settings = settings;
    state->file.location = "de-fra";
    // The connected state is built from this lease: its location nl-ams is shown instead of the
    // file's de-fra, and the comma-separated DNS text becomes a list of two servers. connected_at
    // comes from ikev2_up_since.
    state->file.ikev2 = desktop_link::Ikev2Held{
        "lease-1",
        "nl-ams",
        {"ams-1", "198.51.100.7", "ams-1.example", "u", "10.8.0.2", "10.8.0.1,10.8.0.9", ""}};
    state->ikev2_up_since = 1234;
  }
  set_ikev2_status(VpnStatus::Connected);
  EXPECT_EQ(
      text(invoke("vpn_state")),
      R"({"type":"connected","info":{"location":"nl-ams","server":"ams-1","server_endpoint":"198.51.100.7","internal_ipv4":"10.8.0.2","internal_ipv6":null,"dns_servers":["10.8.0.1","10.8.0.9"],"split":{"type":"failed","message":"Split tunnelling does not apply to IKEv2: every app uses the VPN"},"locations":[],"transport":{"type":"ikev2"},"connected_at":1234}})");
  // Without the held lease the answer falls back to connecting with the file's location, and the
  // core is still not asked.
  link->lock_state()->file.ikev2.reset();
  EXPECT_EQ(text(invoke("vpn_state")), R"({"type":"connecting","location":"de-fra"})");
  EXPECT_TRUE(native->calls_of("send").empty());
}

// The comparison covers the whole state and not just its type: the repeated de-fra is silent,
// while the change to nl-ams is a second event.
TEST_F(TunnelStateTest, EqualStatesAreToldOnce) {
  link::set_tunnel_state(*link, ipc::tunnel_state::Connecting{"de-fra"});
  link::set_tunnel_state(*link, ipc::tunnel_state::Connecting{"de-fra"});
  link::set_tunnel_state(*link, ipc::tunnel_state::Connecting{"nl-ams"});
  EXPECT_EQ(events("service-event").size(), 2u);
}

// Records each event once its delivery ends; delivering `slow` takes a while.
class SlowSink final : public desktop_link::WindowSink {
 public:
  explicit SlowSink(std::string slow) : slow_(std::move(slow)) {}
  void emit(std::string_view, const json::Json& payload) override {
    const std::string text = json::compact(payload);
    if (text.find(slow_) != std::string::npos) {
      // Set before the pause, so a thread in wait_entered goes on while this delivery is still
      // under way.
      entered_.test_and_set();
      entered_.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Taken after the pause, not before it. The sink itself therefore does not hold back a second
    // delivery, and one that overtakes the slow one is recorded first.
    std::lock_guard lock(mutex_);
    delivered_.push_back(text);
  }
  // Returns at once if the flag is already set, so it does not matter which thread gets here
  // first.
  void wait_entered() { entered_.wait(false); }
  std::vector<std::string> delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  std::string slow_;
  std::atomic_flag entered_;
  mutable std::mutex mutex_;
  std::vector<std::string> delivered_;
};

TEST(EmitOrderTest, TheWindowHearsStatesInTheOrderTheyWereStored) {
  base::VirtualClock clock;
  auto native = std::make_shared<testing::FakeNative>();
  auto sink = std::make_shared<SlowSink>("de-fra");
  auto link = std::make_shared<Link>(std::make_shared<native_vpn::NativeBridge>(native),
                                     std::nullopt, sink, clock, &clock);
  // Another thread stores a newer state while the first one's event is on its way.
  std::thread first(
      [&] { link::set_tunnel_state(*link, ipc::tunnel_state::Connecting{"de-fra"}); });
  // Ensures that the first state is stored and its event is being delivered before the newer one
  // is set. If the second event did not wait its turn, it would be recorded during the 100 ms
  // pause, and connecting would be the last thing the window heard.
  sink->wait_entered();
  link::set_tunnel_state(*link, ipc::tunnel_state::Disconnected{});
  // The thread uses locals of this test by reference and may still be delivering, so it has to
  // finish before the results are read.
  first.join();
  const auto delivered = sink->delivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered.back(), kDisconnectedEvent);
  EXPECT_EQ(link->lock_state()->tunnel_state, ipc::TunnelState(ipc::tunnel_state::Disconnected{}));
}

class SignOutTest : public VpnFixture {};

// The stop comes before forgetting the extension's sign-in, and the second step is tried even if
// the tunnel is still going down. When forgetting fails, sign-out still completes: the failure
// becomes a warning, and the saved file no longer marks the extension as holding a token.
TEST_F(SignOutTest, StopsThenForgetsTheExtensionsSignIn) {
  struct Case {
    std::string name;
    VpnStatus before;
    std::optional<VpnStatus> after_stop;
    testing::Reply forget;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"connected", VpnStatus::Connected, VpnStatus::Disconnected, {0, nullptr}, {}},
      {"no configuration", VpnStatus::Invalid, std::nullopt, {0, nullptr}, {}},
      {"still up",
       VpnStatus::Connected,
       VpnStatus::Disconnecting,
       {1, "the VPN is still on"},
       {"the extension's sign-in: the VPN is still on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    native->calls.clear();
    set_status(c.before);
    link->lock_state()->file.extension_token = true;
    native->on_stop = [&] {
      if (c.after_stop) set_status(*c.after_stop);
    };
    native->forget_answer = c.forget;
    // Made anew in each round, so the messages of one case do not count in the next.
    base::log::Capture capture;
    run(sign_out(*link));
    EXPECT_THAT(native->ops(), ElementsAre("stop", "forget_token"));
    EXPECT_FALSE(desktop_link::load_link_file(file_path()).extension_token);
    std::vector<std::string> logged;
    for (const auto& record : capture.records()) {
      // Other levels are left out, so additional informational messages would not break the
      // comparison.
      if (record.level == base::log::Level::warn) logged.push_back(record.message);
    }
    EXPECT_EQ(logged, c.logged);
  }
}

class HooksTest : public VpnFixture {
 protected:
  // The hooks receive a function and not the link itself, so they use whatever link the fixture
  // holds when the function is called.
  Vpn vpn = vpn_hooks([this] { return link; });
};

TEST_F(HooksTest, PlainResultsForTheShell) {
  // With no location stored, reconnect gives false before anything reaches the native side.
  EXPECT_FALSE(run(vpn.reconnect())) << "no location was ever chosen";
  EXPECT_TRUE(native->calls.empty());
  EXPECT_EQ(vpn.last_location(), std::nullopt);

  native->token_value.reset();
  // Without a token the connection is refused early, so no start request is made.
  EXPECT_FALSE(run(vpn.connect("de-fra")));
  EXPECT_TRUE(native->calls_of("start").empty());

  set_status(VpnStatus::Disconnected);
  EXPECT_TRUE(run(vpn.kill_switch())) << "the app's default";
  // While the tunnel is down the setting is changed without the core, and the next read returns
  // the new value instead of the default of true.
  EXPECT_TRUE(run(vpn.set_kill_switch(false))) << "changed locally";
  EXPECT_FALSE(run(vpn.kill_switch()));

  set_status(VpnStatus::Connected);
  core_answers([](const ipc::Request&) -> std::optional<ipc::Response> {
    return ipc::response::Error{"no", std::nullopt};
  });
  // With the tunnel up the core has a say, and its error reaches the shell as a plain false
  // without the message.
  EXPECT_FALSE(run(vpn.set_kill_switch(true)));
  core_answers(
      [](const ipc::Request&) { return ipc::response::State{ipc::tunnel_state::Blocked{"r"}}; });
  EXPECT_EQ(state_text(run(vpn.state())), R"({"type":"blocked","reason":"r"})");
}

}  // namespace
}  // namespace qv::desktop_vpn
