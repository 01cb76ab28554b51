/*
 * Checks how Host talks to the program around it: reading the sign-in token, sending events, and
 * giving a reason when it stops the VPN. A test calls Host and then looks at what the scripted
 * FakeHost recorded. Host keeps a refusal between calls: connect_refused or gave_up stores it, and
 * a later stop_vpn passes it on and uses it up. The virtual clock sets the age of a refusal
 * exactly, without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "host_test_support.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/vpn_core/host.hpp"
#include "virtual_clock.hpp"

namespace qv::vpn_core::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

class HostPlatformTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse. The callbacks point back at fake, so
  // it has to exist before host and outlive it.
  FakeHost fake;
  base::VirtualClock clock;
  Host host{fake.callbacks(), "/nonexistent/vpn/split.json", clock};
};

TEST_F(HostPlatformTest, TokenIsReadWithTheBufferItNeeds) {
  const std::string long_token(5000, 't');
  // As long as the first buffer, so one read is enough; the token of 5000 bytes needs a second
  // read with that capacity.
  const std::string full_token(4096, 'f');
  const struct {
    const char* name;
    std::string stored;
    std::optional<std::intptr_t> result;
    std::vector<std::intptr_t> capacities;
    std::optional<std::string> token;
  } cases[] = {
      {"short", "eyJ.token", std::nullopt, {4096}, "eyJ.token"},
      {"exactly the buffer", full_token, std::nullopt, {4096}, full_token},
      {"longer: read again with its length", long_token, std::nullopt, {4096, 5000}, long_token},
      {"0 is no token, whatever was written", "stale", 0, {4096}, std::nullopt},
      {"negative counts as no token", "stale", -1, {4096}, std::nullopt},
      {"not UTF-8", "\xff\xfe", std::nullopt, {4096}, std::nullopt},
  };
  for (const auto& c : cases) {
    fake.token = c.stored;
    // When set, this replaces the length the fake reports although "stale" was written to the
    // buffer, so the returned number alone decides whether there is a token.
    fake.token_result = c.result;
    // One host serves all the cases, so the capacities of the case before have to go.
    fake.token_capacities.clear();
    EXPECT_EQ(host.token(), c.token) << c.name;
    EXPECT_EQ(fake.token_capacities, c.capacities) << c.name;
  }
}

TEST_F(HostPlatformTest, ShowSendsTheStateEvent) {
  const struct {
    ipc::TunnelState state;
    const char* payload;
  } cases[] = {
      {ipc::tunnel_state::Connecting{"de-fra"},
       R"({"state":{"type":"connecting","location":"de-fra"}})"},
      {ipc::tunnel_state::Blocked{"connect"}, R"({"state":{"type":"blocked","reason":"connect"}})"},
      {ipc::tunnel_state::Disconnected{}, R"({"state":{"type":"disconnected"}})"},
  };
  for (const auto& c : cases) {
    fake.events.clear();
    host.show(c.state);
    ASSERT_EQ(fake.events.size(), 1u) << c.payload;
    EXPECT_EQ(fake.events[0].first, "state");
    EXPECT_EQ(fake.events[0].second, c.payload);
  }
}

TEST_F(HostPlatformTest, EventsWithNulBytesAreDropped) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL inside the text, where a plain literal would be cut at it. The
  // callback takes C strings, so a name passed on would arrive as "sta".
  host.notify("sta\0te"sv, "{}");
  host.notify("state", "{\"a\":\"\0\"}"sv);
  EXPECT_TRUE(fake.events.empty());
}

TEST_F(HostPlatformTest, ARefusalIsLoggedAsAReason) {
  // Has to exist before the call whose line it records.
  base::log::Capture log;
  host.connect_refused("no handshake", ipc::Problem::ServerNotResponding);
  EXPECT_TRUE(log.contains(base::log::Level::info, "qv_reason",
                           R"(the user's connect refused: )"
                           R"({"message":"no handshake","problem":"server_not_responding"})"));
}

struct Refusal {
  std::string message;
  // Empty becomes null in the reason's JSON.
  std::optional<ipc::Problem> problem;
};

TEST_F(HostPlatformTest, StopVpnPassesARecentRefusalOnce) {
  const struct {
    const char* name;
    std::vector<Refusal> refusals;
    // Time between the refusal and the stop. 29.9 s still counts as recent and exactly 30 s does
    // not, so the limit itself is excluded.
    std::chrono::milliseconds age;
    std::optional<std::string> reason;
  } cases[] = {
      {"no refusal", {}, 0ms, std::nullopt},
      {"10 s old",
       {{"no handshake", ipc::Problem::ServerNotResponding}},
       10s,
       R"({"message":"no handshake","problem":"server_not_responding"})"},
      {"29.9 s old: 29 whole seconds",
       {{"m", std::nullopt}},
       29'900ms,
       R"({"message":"m","problem":null})"},
      {"30 s old", {{"m", std::nullopt}}, 30s, std::nullopt},
      {"31 s old", {{"m", std::nullopt}}, 31s, std::nullopt},
      {"two refusals: the later one",
       {{"first", ipc::Problem::NoNetwork}, {"second", ipc::Problem::ThisPc}},
       1s,
       R"({"message":"second","problem":"this_pc"})"},
  };
  for (const auto& c : cases) {
    // The clock does not move between refusals, so order alone makes the second replace the first.
    for (const auto& refusal : c.refusals) host.connect_refused(refusal.message, refusal.problem);
    clock.advance(c.age);
    fake.stopped.clear();
    host.stop_vpn();
    // Has to pass no reason, which also means that no refusal is carried into the next case.
    host.stop_vpn();
    EXPECT_EQ(fake.stopped, (std::vector<std::optional<std::string>>{c.reason, std::nullopt}))
        << c.name << ": the second stop finds the refusal taken";
  }
}

// The notice of a core that gave up is the reason of the stop that ends the tunnel, marked as
// such, and replaces a refusal kept before it.
TEST_F(HostPlatformTest, StopVpnPassesTheGaveUpNoticeMarked) {
  host.connect_refused("first", ipc::Problem::NoNetwork);
  host.gave_up("no handshake", ipc::Problem::ServerNotResponding);
  host.stop_vpn();
  // Comparing the whole list also shows that the one stop made a single call and that "first" was
  // not passed.
  EXPECT_EQ(fake.stopped, (std::vector<std::optional<std::string>>{
                              R"({"message":"no handshake","problem":"server_not_responding",)"
                              R"("notice":"gave_up"})"}));
}

TEST_F(HostPlatformTest, StopVpnWhileTheSystemStopsCallsNothingAndKeepsTheRefusal) {
  host.connect_refused("refused", std::nullopt);
  host.set_stopping(true);
  host.stop_vpn();
  // The stop was ignored, and the refusal has to survive it.
  EXPECT_TRUE(fake.stopped.empty());

  host.set_stopping(false);
  // The clock has not moved, so the refusal is still recent and goes out now.
  host.stop_vpn();
  EXPECT_EQ(fake.stopped,
            (std::vector<std::optional<std::string>>{R"({"message":"refused","problem":null})"}));
}

}  // namespace
}  // namespace qv::vpn_core::host
