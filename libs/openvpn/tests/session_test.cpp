#include "qv/openvpn/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <thread>

#include "../src/session_events.hpp"
#include "glue_test_support.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"

namespace qv::openvpn::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----";
constexpr auto kWait = 20s;

class FakePlatform final : public Platform {
 public:
  Result<int, IoError> establish(const TunnelSettings& settings) override {
    std::lock_guard lock(mutex);
    established.push_back(settings);
    return descriptor;
  }
  bool protect(int) override { return true; }
  std::string tun_name(int) override { return {}; }

  std::mutex mutex;
  std::vector<TunnelSettings> established;
  int descriptor = 9;
};

Config config(std::chrono::nanoseconds timeout = 10s) {
  auto made = Config::make(kProfile, kKey);
  made.timeout = timeout;
  return made;
}

class SessionTest : public ScriptedTest {
 protected:
  Result<std::unique_ptr<Session>, Error> start(Config c = config()) {
    return Session::start(std::move(c), platform, state, sender);
  }

  // The next event, or nothing after kWait.
  std::optional<Event> next() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto got = receiver.try_receive()) return std::move(**got);
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // Every event up to and including the first Disconnected.
  std::vector<std::size_t> kinds_until_disconnected(std::optional<Event>* last = nullptr) {
    std::vector<std::size_t> kinds;
    while (auto event = next()) {
      kinds.push_back(event->index());
      if (std::holds_alternative<Disconnected>(*event)) {
        if (last) *last = std::move(event);
        break;
      }
    }
    return kinds;
  }

  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<ConnectionState> state = std::make_shared<ConnectionState>();
  EventSender sender = make_event_channel().first;
  EventReceiver receiver = [this] {
    auto [s, r] = make_event_channel();
    sender = std::move(s);
    return std::move(r);
  }();
};

constexpr std::size_t kConnecting = 0, kConnected = 1, kReconnecting = 2, kDisconnected = 3,
                      kAuthFailed = 4, kCertificateRejected = 5;

TEST_F(SessionTest, TimeOutsAreWholeSecondsRoundedUp) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::optional<int> seconds;  // none: refused
  };
  const Case cases[] = {{0s, std::nullopt},
                        {std::chrono::seconds(2'147'483'648LL), std::nullopt},
                        {1500ms, 2},
                        {std::chrono::seconds(2'147'483'647LL), 2'147'483'647}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    const auto trace = script::install({});
    auto session = start(config(c.timeout));
    if (!c.seconds) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error(), Error{"invalid OpenVPN profile or key"});
      EXPECT_TRUE(trace->configs.empty());
      continue;
    }
    ASSERT_TRUE(session) << session.error().text;
    ASSERT_EQ(trace->configs.size(), 1u);
    EXPECT_EQ(trace->configs[0].conn_timeout, *c.seconds);
    // The core received the final text: the key block after a second "block-ipv6".
    EXPECT_NE(trace->configs[0].content.find("block-ipv6\n<key>\n"), std::string::npos);
  }
}

TEST_F(SessionTest, RefusedProfilesStartNothing) {
  const auto trace = script::install({.reject_profile = true});
  auto rejected = start();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), Error{"invalid OpenVPN profile or key"});
  EXPECT_EQ(trace->runs, 0);

  auto no_remote = Session::start(Config::make("client\n", kKey), platform, state, sender);
  ASSERT_FALSE(no_remote);
  EXPECT_EQ(no_remote.error(), Error{"invalid OpenVPN profile or key"});
}

TEST_F(SessionTest, ConnectsAppliesTheTunnelAndEndsCleanlyOnStop) {
  auto steps = script::connects();
  steps.push_back(script::Traffic{5000, 300, 1024});
  script::install({.steps = steps});
  auto session = start();
  ASSERT_TRUE(session) << session.error().text;
  EXPECT_EQ((*session)->stats().last_packet, std::nullopt);

  ASSERT_TRUE(std::holds_alternative<Connecting>(next().value()));
  const auto connected = next();
  ASSERT_TRUE(connected && std::holds_alternative<Connected>(*connected));
  const auto& c = std::get<Connected>(*connected);
  EXPECT_EQ(c.vpn_ipv4.to_string(), "10.8.0.2");
  EXPECT_EQ(c.server.to_string(), "10.99.0.4");
  EXPECT_EQ(c.port, 1194);
  EXPECT_FALSE(c.tcp);
  EXPECT_EQ(c.mtu, 1500);
  EXPECT_EQ(c.dns, std::vector{asio::ip::make_address("10.8.0.1")});
  EXPECT_FALSE(c.reserved64 || c.reserved32);
  EXPECT_EQ(state->get(), 1);
  {
    std::lock_guard lock(platform->mutex);
    ASSERT_EQ(platform->established.size(), 1u);
    const auto& applied = platform->established[0];
    ASSERT_EQ(applied.addresses.size(), 1u);
    EXPECT_EQ(applied.addresses[0].address.to_string(), "10.8.0.2");
    EXPECT_EQ(applied.addresses[0].prefix_length, 24);
    EXPECT_EQ(applied.addresses[0].gateway->to_string(), "10.8.0.1");
    EXPECT_EQ(applied.remote_address.to_string(), "10.99.0.4");
  }

  (*session)->stop();
  (*session)->stop();  // only the first waits
  std::optional<Event> last;
  EXPECT_THAT(kinds_until_disconnected(&last), ElementsAre(kDisconnected));
  EXPECT_EQ(std::get<Disconnected>(*last).text, std::nullopt);
  EXPECT_EQ(state->get(), 2);
  const auto stats = (*session)->stats();
  EXPECT_EQ(stats.bytes_in, 5000u);
  EXPECT_EQ(stats.bytes_out, 300u);
  EXPECT_EQ(stats.last_packet, 1000ms);
}

TEST_F(SessionTest, EventsMoveTheStateOnceToItsEnd) {
  using script::Emit;
  struct Case {
    const char* name;
    std::vector<script::Step> steps;
    std::vector<std::size_t> kinds;
    std::optional<std::string> last_error;
    std::uint8_t state;
  };
  auto after_connect = [](std::vector<script::Step> more) {
    auto steps = script::connects();
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const Case cases[] = {
      {"AUTH_FAILED then DISCONNECTED",
       {Emit{"AUTH_FAILED", true, true}},
       // The glue's final event repeats the last failure.
       {kConnecting, kAuthFailed, kAuthFailed, kDisconnected},
       "authentication failed",
       3},
      {"a rejected certificate",
       {Emit{"CERT_VERIFY_FAIL", true, true}},
       {kConnecting, kCertificateRejected, kCertificateRejected, kDisconnected},
       "certificate verification failed",
       3},
      {"an error event",
       {Emit{"TLS_ERROR", true, false}},
       {kConnecting, kDisconnected},
       "TLS negotiation failed",
       3},
      {"RECONNECTING after CONNECTED",
       after_connect({Emit{"RECONNECTING"}}),
       {kConnecting, kConnected, kReconnecting, kDisconnected},
       std::nullopt,
       3},
      {"lower-case connected", {Emit{"connected"}}, {kConnecting, kDisconnected}, std::nullopt, 2},
      {"an unknown name",
       {Emit{std::string(97, 'A')}},
       {kConnecting, kDisconnected},
       std::nullopt,
       2},
      {"a malformed CONNECTED",
       {script::Connected{{true, "10.8.0.2", "10.99.0.4", "1194", "tcp-client"}},
        Emit{"CONNECTED"}},
       {kConnecting, kDisconnected},
       "invalid connected event",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<ConnectionState>();
    script::install({.steps = c.steps, .until_stopped = false});
    auto session = start();
    ASSERT_TRUE(session) << session.error().text;
    std::optional<Event> last;
    EXPECT_EQ(kinds_until_disconnected(&last), c.kinds);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<Disconnected>(*last).text, c.last_error);
    session->reset();
    EXPECT_EQ(state->get(), c.state);
  }
}

TEST_F(SessionTest, EventNamesAreLoggedOnlyInTheirShownForm) {
  base::log::Capture log;
  script::install({.steps = {script::Emit{""}, script::Emit{std::string(97, 'A')},
                             script::Emit{std::string(96, 'B')}},
                   .until_stopped = false});
  auto session = start();
  ASSERT_TRUE(session);
  kinds_until_disconnected();
  session->reset();
  std::vector<std::string> shown;
  for (const auto& record : log.records()) {
    if (record.message.starts_with("OpenVPN core event")) shown.push_back(record.message);
  }
  const auto line = [](std::string_view name) {
    return fmt::format("OpenVPN core event core_event={} error=false fatal=false native_code=0",
                       name);
  };
  EXPECT_THAT(shown, ::testing::IsSupersetOf({line("CONNECTING"), line("CORE_ERROR"),
                                              line(std::string(96, 'B')), line("DISCONNECTED")}));
  EXPECT_EQ(std::ranges::count(shown, line("CORE_ERROR")), 2);
}

TEST_F(SessionTest, ACoreThreadThatIgnoresTheStopIsDetachedOnce) {
  base::log::Capture log;
  const auto trace = script::install({.steps = script::connects(), .ignore_stop = 3s});
  auto session = start();
  ASSERT_TRUE(session);
  ASSERT_TRUE(std::holds_alternative<Connecting>(next().value()));  // the run has begun
  (*session)->stop();
  (*session)->stop();
  session->reset();
  const auto detached = [&](std::string_view worker) {
    return std::ranges::count_if(log.records(), [&](const base::log::Record& r) {
      return r.level == base::log::Level::error &&
             r.message ==
                 fmt::format("OpenVPN stop deadline exceeded; detaching worker worker={}", worker);
    });
  };
  EXPECT_EQ(detached("openvpn-core"), 1);
  // The detached thread still ends the run and frees the glue's session.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (trace->ended == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(trace->ended, 1);
}

TEST_F(SessionTest, DroppedFromItsEventsThreadItDoesNotWaitForThatThread) {
  // The core's run waits until the test has let go of the state, so the events thread, which
  // holds it until the run ends, holds the last reference; its release drops the session there.
  std::promise<void> let_go;
  auto run_may_go = let_go.get_future().share();
  auto steps = script::connects();
  steps.insert(steps.begin(), script::Build{[run_may_go](openvpn_core::Client&) {
                 return run_may_go.wait_for(kWait) == std::future_status::ready;
               }});
  script::install({.steps = std::move(steps), .until_stopped = false});
  auto holder = std::make_shared<std::unique_ptr<Session>>();
  std::promise<std::string> dropped_on;
  state = std::shared_ptr<ConnectionState>(new ConnectionState, [&, holder](ConnectionState* s) {
    delete s;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    holder->reset();
    dropped_on.set_value(name);
  });
  auto session = start();
  ASSERT_TRUE(session);
  *holder = std::move(*session);
  state.reset();
  let_go.set_value();
  auto name = dropped_on.get_future();
  ASSERT_EQ(name.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(name.get(), "openvpn-events");
}

TEST(OpenVpnConnectedEvent, ServerProtocolPortAndAddressesMustRead) {
  struct Case {
    const char* proto;
    const char* port;
    const char* vpn_ip4;
    std::optional<bool> tcp;  // none: refused
  };
  const Case cases[] = {
      {"UDPv6", "1194", "10.8.0.2", false},       {"udpV6", "1194", "10.8.0.2", false},
      {"uDp", "+1194", "10.8.0.2", false},        {"TCP_CLIENT", "443", "10.8.0.2", true},
      {"tcpv4", "443", "10.8.0.2", true},         {"tcp-client", "443", "10.8.0.2", std::nullopt},
      {"UDPv4", "", "10.8.0.2", std::nullopt},    {"UDPv4", "+", "10.8.0.2", std::nullopt},
      {"UDPv4", "-1", "10.8.0.2", std::nullopt},  {"UDPv4", "65536", "10.8.0.2", std::nullopt},
      {"UDPv4", "12a", "10.8.0.2", std::nullopt}, {"UDPv4", "1194", "fd00::2", std::nullopt},
  };
  const qvov_settings settings{nullptr, 0, nullptr, 0, nullptr, 0, "10.99.0.4", 1500, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.proto, c.port, c.vpn_ip4));
    const qvov_event event{"CONNECTED", c.vpn_ip4, "10.99.0.4", c.proto, c.port, &settings,
                           0,           0,         0,           0,       0};
    const auto read = ffi::connected(event);
    ASSERT_EQ(read.has_value(), c.tcp.has_value());
    if (read) {
      EXPECT_EQ(read->tcp, *c.tcp);
    }
  }
}

}  // namespace
}  // namespace qv::openvpn::testing
