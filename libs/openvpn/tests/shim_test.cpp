#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "glue_test_support.hpp"

namespace qv::openvpn::testing {
namespace {

using ::testing::ElementsAre;

struct SeenEvent {
  std::string name;
  bool error = false;
  bool fatal = false;
  std::uint32_t code = 0;
  bool reserved_clear = false;
  std::string vpn_ip4;
};

struct SeenNetwork {
  std::string address;
  int prefix = 0;
  bool ipv6 = false;
  bool exclude = false;
  friend bool operator==(const SeenNetwork&, const SeenNetwork&) = default;
};

// The three callbacks, recording what the glue hands out while it is valid.
struct Recorder {
  std::mutex mutex;
  std::vector<SeenEvent> events;
  std::vector<SeenNetwork> routes;  // of the last establish
  std::vector<std::string> dns;
  int descriptor = 7;

  static void event(void* context, const qvov_event* e) {
    auto& self = *static_cast<Recorder*>(context);
    std::lock_guard lock(self.mutex);
    self.events.push_back({e->name, e->error != 0, e->fatal != 0, e->code,
                           e->reserved64 == 0 && e->reserved32 == 0 && e->settings->reserved == 1,
                           e->vpn_ip4});
  }
  static int32_t protect(void*, int64_t) { return 1; }
  static int32_t establish(void* context, const qvov_settings* s) {
    auto& self = *static_cast<Recorder*>(context);
    std::lock_guard lock(self.mutex);
    self.routes.clear();
    for (std::size_t i = 0; i < s->route_count; ++i) {
      const auto& r = s->routes[i];
      self.routes.push_back({r.address, r.prefix_length, r.ipv6 != 0, r.exclude != 0});
    }
    self.dns.assign(s->dns, s->dns + s->dns_count);
    return self.descriptor;
  }
  qvov_callbacks callbacks() { return {this, event, protect, establish}; }

  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> result;
    for (const auto& e : events) result.push_back(e.name);
    return result;
  }
};

// Runs the session on a thread of its own; false when it has not ended within 20 s.
bool run_to_end(qvov_session* session) {
  auto done = std::async(std::launch::async, [session] { qvov_run(session); });
  return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

class Glue : public ScriptedTest {
 protected:
  Recorder recorder;
};

TEST_F(Glue, RejectedProfileGivesOneEventAndNoSession) {
  script::install({.reject_profile = true});
  EXPECT_EQ(qvov_create(kProfile, 10, recorder.callbacks()), nullptr);
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].name, "PROFILE_REJECTED");
  EXPECT_TRUE(recorder.events[0].error && recorder.events[0].fatal);
  qvov_free(nullptr);
}

TEST_F(Glue, FixedClientSettingsAndStatsBeforeTheFirstTick) {
  const auto trace = script::install({});
  qvov_session* session = qvov_create(kProfile, 10, recorder.callbacks());
  ASSERT_NE(session, nullptr);
  qvov_stats stats{1, 1, 0};
  qvov_get_stats(session, &stats);
  EXPECT_EQ(stats.bytes_in, 0u);
  EXPECT_EQ(stats.bytes_out, 0u);
  EXPECT_EQ(stats.last_packet_ms, -1);
  ASSERT_EQ(trace->configs.size(), 1u);
  const auto& config = trace->configs[0];
  EXPECT_EQ(config.content, kProfile);
  EXPECT_EQ(config.conn_timeout, 10);
  EXPECT_FALSE(config.tun_persist || config.google_dns_fallback || config.retry_on_auth_failed);
  EXPECT_EQ(config.allow_unused_addr_families, "no");
  EXPECT_EQ(config.compression_mode, "no");
  EXPECT_EQ(config.clock_tick_ms, 100);
  qvov_free(session);
}

TEST_F(Glue, StopBeforeRunGivesOnlyDisconnected) {
  const auto trace = script::install({.steps = script::connects()});
  qvov_session* session = qvov_create(kProfile, 10, recorder.callbacks());
  ASSERT_NE(session, nullptr);
  qvov_stop(session);
  ASSERT_TRUE(run_to_end(session));
  EXPECT_THAT(recorder.names(), ElementsAre("DISCONNECTED"));
  EXPECT_EQ(trace->runs, 0);
  qvov_free(session);
}

TEST_F(Glue, ConnectedSessionEndsCleanlyOnStopWithTraffic) {
  auto steps = script::connects();
  steps.push_back(script::Traffic{2048, 1024, 2048});
  script::install({.steps = steps});
  qvov_session* session = qvov_create(kProfile, 10, recorder.callbacks());
  ASSERT_NE(session, nullptr);
  auto done = std::async(std::launch::async, [session] { qvov_run(session); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorder.names().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  qvov_stop(session);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  EXPECT_THAT(recorder.names(), ElementsAre("CONNECTING", "CONNECTED", "STOPPED", "DISCONNECTED"));
  for (const auto& e : recorder.events) EXPECT_TRUE(e.reserved_clear) << e.name;
  EXPECT_EQ(recorder.events[1].vpn_ip4, "10.8.0.2");
  EXPECT_THAT(recorder.routes, ElementsAre(SeenNetwork{"0.0.0.0", 0, false, false}));
  EXPECT_THAT(recorder.dns, ElementsAre("10.8.0.1"));
  qvov_stats stats{};
  qvov_get_stats(session, &stats);
  EXPECT_EQ(stats.bytes_in, 2048u);
  EXPECT_EQ(stats.bytes_out, 1024u);
  EXPECT_EQ(stats.last_packet_ms, 2000);  // 2048/1024 s
  qvov_free(session);
}

TEST_F(Glue, LibraryDisconnectedIsNeverPassedOnAndReconnectingEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<script::Step> extra;
    bool until_stopped;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the library's own DISCONNECTED",
       {script::Emit{"DISCONNECTED"}},
       false,
       {"CONNECTING", "CONNECTED", "STOPPED", "DISCONNECTED"}},
      // No stop is sent: RECONNECTING alone ends the run at the next clock tick.
      {"RECONNECTING",
       {script::Emit{"RECONNECTING"}},
       true,
       {"CONNECTING", "CONNECTED", "RECONNECTING", "STOPPED", "DISCONNECTED"}},
      {"an error, then RECONNECTING",
       {script::Emit{"TLS_ERROR", true, false}, script::Emit{"RECONNECTING"}},
       true,
       {"CONNECTING", "CONNECTED", "TLS_ERROR", "RECONNECTING", "TLS_ERROR", "DISCONNECTED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder seen;
    auto steps = script::connects();
    steps.insert(steps.end(), c.extra.begin(), c.extra.end());
    script::install({.steps = steps, .until_stopped = c.until_stopped});
    qvov_session* session = qvov_create(kProfile, 10, seen.callbacks());
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(run_to_end(session));
    EXPECT_EQ(seen.names(), c.expected);
    qvov_free(session);
  }
}

TEST_F(Glue, ErrorCountersAreReportedInOrderWithTheirIndex) {
  auto steps = script::connects();
  steps.push_back(script::CountError{"TLS_ERROR"});
  steps.push_back(script::CountError{"NETWORK_RECV_ERROR"});
  script::install({.steps = steps, .until_stopped = false});
  qvov_session* session = qvov_create(kProfile, 10, recorder.callbacks());
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(run_to_end(session));
  EXPECT_THAT(recorder.names(), ElementsAre("CONNECTING", "CONNECTED", "NETWORK_RECV_ERROR",
                                            "TLS_ERROR", "NETWORK_RECV_ERROR", "DISCONNECTED"));
  const auto& counter = recorder.events[2];
  EXPECT_TRUE(counter.error);
  EXPECT_FALSE(counter.fatal);
  EXPECT_EQ(counter.code, 0u);  // the first counter
  EXPECT_EQ(openvpn_core::kErrorNames[recorder.events[3].code], "TLS_ERROR");
  qvov_free(session);
}

TEST_F(Glue, TheLibrarysOwnProtocolRefusesAProfileItDoesNotSpeak) {
  // Without a scripted protocol the library's own reads the profile: a bare "remote" lacks the
  // certificates and keys, so the profile is rejected before anything runs.
  EXPECT_EQ(qvov_create(kProfile, 10, recorder.callbacks()), nullptr);
  EXPECT_THAT(recorder.names(), ElementsAre("PROFILE_REJECTED"));
}

TEST_F(Glue, TunBuilderAcceptsIpFourOnly) {
  using C = openvpn_core::Client;
  const auto dns = [](std::string address, unsigned port, openvpn_core::DnsTransport transport) {
    return build([=](C& c) {
      openvpn_core::DnsOptions options;
      options.servers[1].addresses.push_back({"10.8.0.1", 53});
      options.servers[2] = {{{address, port}}, transport};
      return c.tun_builder_set_dns_options(options);
    });
  };
  using T = openvpn_core::DnsTransport;
  struct Case {
    const char* name;
    script::Build step;
    bool tunnel_up;
  };
  const Case cases[] = {
      {"an IPv6 address",
       build([](C& c) { return c.tun_builder_add_address("fd00::2", 64, "", true, false); }),
       false},
      {"an IPv6 route",
       build([](C& c) { return c.tun_builder_add_route("2001:db8::", 32, -1, true); }), false},
      {"IPv6 through the gateway",
       build([](C& c) { return c.tun_builder_reroute_gw(true, true, 0); }), false},
      {"IPv6 allowed", build([](C& c) { return c.tun_builder_set_allow_family(10, true); }), false},
      {"an IPv6 DNS server", dns("fd00::53", 0, T::Plain), false},
      {"DNS over HTTPS", dns("10.8.0.53", 0, T::Https), false},
      {"DNS over TLS", dns("10.8.0.53", 0, T::Tls), false},
      {"DNS port 5353", dns("10.8.0.53", 5353, T::Plain), false},
      {"DNS port 53", dns("10.8.0.53", 53, T::Plain), true},
      {"IPv6 blocked", build([](C& c) { return c.tun_builder_set_allow_family(10, false); }), true},
      {"an excluded IPv6 route",
       build([](C& c) { return c.tun_builder_exclude_route("2001:db8::", 32, 5, true); }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder seen;
    script::install({.steps = pushing(c.step), .until_stopped = false});
    qvov_session* session = qvov_create(kProfile, 10, seen.callbacks());
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(run_to_end(session));
    const auto names = seen.names();
    if (c.tunnel_up) {
      EXPECT_THAT(names, ElementsAre("CONNECTING", "CONNECTED", "STOPPED", "DISCONNECTED"));
    } else {
      EXPECT_THAT(names, ElementsAre("CONNECTING", "TUN_SETUP_FAILED", "TUN_SETUP_FAILED",
                                     "TUN_SETUP_FAILED", "DISCONNECTED"));
    }
    qvov_free(session);
  }
  // The excluded IPv6 route reaches establish with its family.
  Recorder seen;
  script::install({.steps = pushing(build([](C& c) {
                     return c.tun_builder_exclude_route("2001:db8::", 32, 5, true);
                   })),
                   .until_stopped = false});
  qvov_session* session = qvov_create(kProfile, 10, seen.callbacks());
  ASSERT_TRUE(run_to_end(session));
  EXPECT_THAT(seen.routes, ElementsAre(SeenNetwork{"0.0.0.0", 0, false, false},
                                       SeenNetwork{"2001:db8::", 32, true, true}));
  qvov_free(session);
}

}  // namespace
}  // namespace qv::openvpn::testing
