/*
 * Runs the vpn_connect command from end to end against the fixture's fake native layer and checks
 * the JSON it answers, the system calls it makes and what it leaves in the link file. A table test
 * scripts the fake through callbacks: starting or stopping sets a VPN status, and the core's reply
 * comes from the row. The smaller tests cover a tunnel that ends at once, a core that is already
 * running, a missing sign-in, a refused permission and the warnings logged when the kill switch
 * keeps blocking.
 */
#include "qv/desktop_vpn/connect.hpp"

#include <gmock/gmock.h>

#include "log_capture.hpp"
#include "qv/base/log.hpp"
#include "qv/desktop_vpn/settings.hpp"
#include "qv/desktop_vpn/setup_status.hpp"
#include "vpn_test_support.hpp"

namespace qv::desktop_vpn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::VpnFixture;

// Success and failure become the same kind of string, so one expected column serves both. A
// plain-text error comes out as a JSON string with its quotes, while an error with a problem comes
// out as an object.
std::string text(const commands::Outcome& outcome) {
  return json::compact(outcome ? *outcome : outcome.error());
}

const ipc::TunnelState kConnected = ipc::tunnel_state::Connected{};
const ipc::TunnelState kBlocked = ipc::tunnel_state::Blocked{"no network"};
const ipc::TunnelState kConnecting = ipc::tunnel_state::Connecting{"de-fra"};

ipc::Event gave_up(std::optional<ipc::Problem> problem, std::string detail) {
  return ipc::event::Notice{ipc::notice::GaveUp{problem, std::move(detail)}};
}

class ConnectTest : public VpnFixture {
 protected:
  // The calls that change the system: stop, start and profile applications with their arm flag.
  std::vector<std::string> system_calls() const {
    // Keeps the order of the native calls and drops other operations, such as messages to the
    // core, so a row can list just stop, start and apply.
    std::vector<std::string> calls;
    for (const auto& call : native->calls) {
      if (call.op == "apply_profile") calls.push_back(call.arm ? "apply(arm)" : "apply");
      if (call.op == "stop" || call.op == "start") calls.push_back(call.op);
    }
    return calls;
  }
};

TEST_F(ConnectTest, Outcomes) {
  struct Case {
    std::string name;
    // Whether the link file says the extension holds the sign-in. With false and a connected
    // tunnel the command must restart: stop, start, apply(arm), since the token goes over in the
    // start text.
    bool extension_token;
    VpnStatus before;
    bool kill_switch;
    testing::Reply start;
    std::optional<VpnStatus> after_start;  // the system's report once started
    // The core's answer to get_state; none leaves it unanswered.
    std::function<std::optional<ipc::Response>()> state;
    std::vector<ipc::Event> events;  // with the first answer
    // Text kept from the last failure. A whole JSON object yields its message, so
    // {"message":"x","problem":null} answers "x"; with trailing text it is no longer one object
    // and is passed on unchanged.
    std::optional<std::string> last_error;
    std::string answer;
    std::vector<std::string> calls;
    // True after a start that may have handed the token over, even when no outcome came in 90 s;
    // still false when the tunnel went down.
    bool extension_token_after;
  };
  const auto answer_state = [](ipc::TunnelState state) {
    return [state]() -> std::optional<ipc::Response> { return ipc::response::State{state}; };
  };
  const auto silent = []() -> std::optional<ipc::Response> { return std::nullopt; };
  const std::string connected_text = json::to_compact(kConnected);
  // Rows that differ in one input show the rules. With an unreachable server and the kill switch
  // off, the command stops the tunnel; with it on, it applies the armed profile and makes no stop
  // call. A refused sign-in stops the tunnel even with the kill switch on.
  const Case cases[] = {
      {"core connects when it holds the sign-in",
       true,
       VpnStatus::Connected,
       true,
       {0, nullptr},
       std::nullopt,
       answer_state(kConnected),
       {},
       std::nullopt,
       connected_text,
       {},
       true},
      {"restart hands the token over",
       false,
       VpnStatus::Connected,
       true,
       {0, nullptr},
       VpnStatus::Connecting,
       answer_state(kConnected),
       {},
       std::nullopt,
       connected_text,
       {"stop", "start", "apply(arm)"},
       true},
      {"first start",
       false,
       VpnStatus::Invalid,
       false,
       {0, nullptr},
       VpnStatus::Connected,
       answer_state(kConnected),
       {},
       std::nullopt,
       connected_text,
       {"start", "apply(arm)"},
       true},
      {"permission refused",
       true,
       VpnStatus::Disconnected,
       true,
       {2, nullptr},
       std::nullopt,
       silent,
       {},
       std::nullopt,
       R"("the VPN permission was not given")",
       {"start"},
       true},
      {"no configuration, kill switch on",
       true,
       VpnStatus::Disconnected,
       true,
       {3, nullptr},
       std::nullopt,
       silent,
       {},
       std::nullopt,
       R"("no VPN configuration yet")",
       {"start", "apply(arm)"},
       true},
      {"gave up beats blocked",
       true,
       VpnStatus::Disconnected,
       false,
       {0, nullptr},
       VpnStatus::Connected,
       answer_state(kBlocked),
       {gave_up(ipc::Problem::ServerUnreachable, "no server answered")},
       std::nullopt,
       R"({"message":"no server answered","problem":"server_unreachable"})",
       {"start", "stop"},
       true},
      {"unreachable with the kill switch kept armed",
       true,
       VpnStatus::Disconnected,
       true,
       {0, nullptr},
       VpnStatus::Connected,
       answer_state(kBlocked),
       {gave_up(ipc::Problem::ServerUnreachable, "no server answered")},
       std::nullopt,
       R"({"message":"no server answered","problem":"server_unreachable"})",
       {"start", "apply(arm)"},
       true},
      {"sign-in refused always stops",
       true,
       VpnStatus::Disconnected,
       true,
       {0, nullptr},
       VpnStatus::Connected,
       answer_state(kBlocked),
       {gave_up(ipc::Problem::SignInRefused, "signed out")},
       std::nullopt,
       R"({"message":"signed out","problem":"sign_in_refused"})",
       {"start", "stop"},
       true},
      {"tunnel went down: a refusal",
       false,
       VpnStatus::Disconnected,
       true,
       {0, nullptr},
       VpnStatus::Disconnected,
       silent,
       {},
       R"({"message":"x","problem":null})",
       R"("x")",
       {"start", "stop"},
       false},
      {"tunnel went down: other text",
       false,
       VpnStatus::Disconnected,
       true,
       {0, nullptr},
       VpnStatus::Disconnected,
       silent,
       {},
       R"({"message":"x"} and more)",
       R"("{\"message\":\"x\"} and more")",
       {"start", "stop"},
       false},
      {"tunnel went down: no text",
       false,
       VpnStatus::Disconnected,
       true,
       {0, nullptr},
       VpnStatus::Disconnected,
       silent,
       {},
       std::nullopt,
       R"("The VPN connection did not start")",
       {"start", "stop"},
       false},
      {"no outcome in 90 s",
       false,
       VpnStatus::Disconnected,
       true,
       {0, nullptr},
       VpnStatus::Connecting,
       silent,
       {},
       std::nullopt,
       json::to_compact(kConnecting),
       {"start", "apply(arm)"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so records, unanswered requests and the link state are reset;
    // otherwise a row would see the calls and the file of the row before it.
    native->calls.clear();
    native->pending.clear();
    native->start_answer = c.start;
    native->last_error_text = c.last_error;
    native->on_start = [&] {
      // An empty after_start leaves the status as it was, which suits the rows whose start is
      // refused with code 2 or 3.
      if (c.after_start) set_status(*c.after_start);
    };
    // The restart row depends on this: the status goes from Connected to Disconnected at the stop,
    // then to Connecting at the start.
    native->on_stop = [&] { set_status(VpnStatus::Disconnected); };
    bool first = true;
    native->core = [&](const ipc::Request& request,
                       std::uint64_t id) -> std::optional<std::string> {
      std::optional<ipc::Response> response;
      if (std::holds_alternative<ipc::request::Connect>(request)) {
        response = ipc::response::State{kConnected};
      } else {
        response = c.state();
      }
      // Returning before first is cleared keeps the events for the first request that does get an
      // answer.
      if (!response) return std::nullopt;
      auto events = first ? c.events : std::vector<ipc::Event>{};
      first = false;
      return testing::core_answer(id, std::move(*response), std::move(events));
    };
    {
      // The inner block lets go of the state before the command runs, since the command works on
      // the same state.
      auto state = link->lock_state();
      state->file = {};
      state->file.extension_token = c.extension_token;
      state->file.settings = link::default_settings();
      state->file.settings->kill_switch = c.kill_switch;
      state->tunnel_state.reset();
    }
    set_status(c.before);

    EXPECT_EQ(text(invoke("vpn_connect", R"({"location":"de-fra"})")), c.answer);
    EXPECT_THAT(system_calls(), ElementsAreArray(c.calls));
    // Reads the file back from disk, so this checks what was saved and not the copy in memory. The
    // location is saved even in rows where connecting fails.
    const auto file = desktop_link::load_link_file(file_path());
    EXPECT_EQ(file.location, "de-fra");
    EXPECT_EQ(file.extension_token, c.extension_token_after);
    EXPECT_FALSE(link->lock_state()->token_sent);
    for (const auto& start : native->calls_of("start")) {
      EXPECT_EQ(start.text, R"({"connect":{"location":"de-fra","token":"token-1"}})");
    }
  }
}

// A start whose tunnel the core ends at once with its reason is a failure within a poll or two,
// not after the grace a tunnel that has not started yet gets; the reason of a core that gave
// up reads as its refusal does.
TEST_F(ConnectTest, ATunnelEndedWithAReasonFailsAtOnce) {
  const struct {
    // The second reason carries an extra notice member, which the answer leaves out: message and
    // problem remain.
    std::string reason;
    std::string answer;
  } cases[] = {
      {R"({"message":"refused","problem":"server_unreachable"})",
       R"({"message":"refused","problem":"server_unreachable"})"},
      {R"({"message":"gone","problem":"sign_in_refused","notice":"gave_up"})",
       R"({"message":"gone","problem":"sign_in_refused"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    native->last_error_text = c.reason;
    // The status drops to Disconnected during the start call, so the failure has to be read from
    // the status and the stored reason.
    native->on_start = [&] { set_status(VpnStatus::Disconnected); };
    native->on_stop = [&] { set_status(VpnStatus::Disconnected); };
    link->lock_state()->file.settings = link::default_settings();
    set_status(VpnStatus::Disconnected);
    const auto began = clock.now();
    EXPECT_EQ(text(invoke("vpn_connect", R"({"location":"de-fra"})")), c.answer);
    EXPECT_LT(clock.now() - began, std::chrono::seconds(1));
  }
}

TEST_F(ConnectTest, RunningCoreIsAskedOnce) {
  link->lock_state()->file.extension_token = true;
  set_status(VpnStatus::Connected);
  core_answers([](const ipc::Request&) { return ipc::response::State{kConnected}; });
  EXPECT_EQ(text(invoke("vpn_connect", R"({"location":"de-fra"})")), json::to_compact(kConnected));
  // One call in total: the reply to the connect request already says Connected, so no state poll,
  // start or profile application follows. The assertion also guards the index below.
  ASSERT_EQ(native->calls.size(), 1u);
  auto message = json::from_text<ipc::ClientMessage>(native->calls[0].text);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->request,
            ipc::Request(ipc::request::Connect{base::SecureString("token-1"), "de-fra"}));
}

TEST_F(ConnectTest, SignedOutRefusesAtOnceAndLogs) {
  // Without a token the command ends before any native call and before the file is written, but
  // connect_pressed is still set.
  native->token_value.reset();
  base::log::Capture capture;
  EXPECT_EQ(text(invoke("vpn_connect", R"({"location":"de-fra"})")), R"("not signed in")");
  EXPECT_TRUE(native->calls.empty());
  EXPECT_TRUE(file_text().empty());
  EXPECT_TRUE(link->lock_state()->connect_pressed);
  ASSERT_FALSE(capture.records().empty());
  // The log takes the plain message without JSON quotes; an error with a problem is logged as its
  // JSON object, as the direct call below shows.
  EXPECT_EQ(capture.records().back().message, "[qv-link] connect to de-fra failed: not signed in");
  EXPECT_EQ(
      link::connect_failure_line(
          "nl-ams", desktop_link::LinkError::Core{"gone", ipc::Problem::SignInRefused}),
      R"([qv-link] connect to nl-ams failed: {"message":"gone","problem":"sign_in_refused"})");
}

TEST_F(ConnectTest, RefusedPermissionShowsInTheSetupStatus) {
  set_status(VpnStatus::Disconnected);
  // Code 2 is the refusal of the permission. The link must remember it after the command has
  // failed, because the setup status is built from the link afterwards.
  native->start_answer = {2, std::nullopt};
  EXPECT_EQ(text(invoke("vpn_connect", R"({"location":"de-fra"})")),
            R"("the VPN permission was not given")");
  EXPECT_EQ(
      json::compact(link::setup_status_json(link::setup_status(*link))),
      R"({"connected":true,"error":null,"setup":{"kind":"vpn_permission"},"permissions":{"extension":null,"vpn_configuration":"refused"}})");
}

TEST_F(ConnectTest, KeptArmedIsLogged) {
  {
    auto state = link->lock_state();
    state->file.extension_token = true;
    // The default settings have the kill switch on, which is what makes the failed start keep
    // blocking.
    state->file.settings = link::default_settings();
  }
  set_status(VpnStatus::Disconnected);
  native->start_answer = {1, "busy"};
  base::log::Capture capture;
  EXPECT_EQ(text(invoke("vpn_connect", R"({"location":"de-fra"})")), R"("busy")");
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.level == base::log::Level::warn) warnings.push_back(record.message);
  }
  // ElementsAre checks the order too: the kept-armed warning comes before the line for the failure
  // itself.
  EXPECT_THAT(warnings, ElementsAre("connect failed with the kill switch on: kept armed (blocking)",
                                    "[qv-link] connect to de-fra failed: busy"));
}

}  // namespace
}  // namespace qv::desktop_vpn
