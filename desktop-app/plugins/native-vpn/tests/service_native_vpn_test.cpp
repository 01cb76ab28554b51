/*
 * Drives the service-backed native layer, mostly through `NativeBridge`, against a scripted
 * service on a real Unix socket, and checks both the results and the requests that arrive. Client
 * and service share one context on the test's thread, so nothing moves unless `run`, `run_until`
 * or `run_for` turns it. The fixture supplies default answers from `stored_` and `status_`, and a
 * test overrides single requests by name in `script_`. The client gets a virtual clock, while the
 * limits in the helpers use real time.
 */
#include "qv/native_vpn/service_native_vpn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/strand.hpp>
#include <chrono>

#include "qv/base/encoding.hpp"
#include "qv/native_vpn/native_bridge.hpp"
#include "scripted_service.hpp"
#include "virtual_clock.hpp"

namespace qv::native_vpn {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::Reply;
using testing::ScriptedService;

using Done = Result<void, NativeError>;
using Text = Result<std::string, NativeError>;

// Puts success and failure into one string, so that a table can hold either and a mismatch prints
// readably.
std::string describe(const Text& result) {
  return result ? "ok: " + *result : "error: " + result.error().text();
}

NativeError failed_with(std::string text) {
  return NativeError(NativeError::Failed{std::move(text)});
}

const json kStoredConfiguration = {
    {"description", "Quorvel VPN"}, {"enabled", true}, {"provider_configuration", json::object()}};

// A null "last_error" means that there is no error to tell.
json status_answer(std::string_view status) {
  return {{"status", status}, {"last_error", nullptr}};
}

// Replies travel as base64 inside the JSON line. Raw bytes such as "\xc3\x28" could not: `dump`
// throws on text that is not UTF-8.
Reply reply_bytes(std::string_view bytes) {
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  return testing::ok({{"reply", base::base64_encode(data)}});
}

// Answers like a service with one stored configuration and a connected tunnel, unless the
// test's own script answers first.
class ServiceNativeVpnTest : public ::testing::Test {
 protected:
  ServiceNativeVpnTest() {
    // An array and not a literal pointer, because `mkdtemp` writes the final name into it. The
    // short path also fits the small fixed field of a Unix socket address.
    char name[] = "/tmp/qv-native-XXXXXX";
    folder_ = ::mkdtemp(name);
    service_ = std::make_unique<ScriptedService>(context_, folder_ / "service.sock",
                                                 [this](const json& r) { return answer(r); });
    // The white space around the token is deliberate input: `token()` has to return it trimmed.
    native_ = std::make_shared<ServiceNativeVpn>(asio::make_strand(context_.get_executor()), clock_,
                                                 folder_ / "service.sock",
                                                 [] { return std::string(" token\n"); });
    bridge_ = std::make_unique<NativeBridge>(native_);
  }
  ~ServiceNativeVpnTest() override {
    // The bridge goes before the layer it uses, and the service last. The short run afterwards
    // lets coroutines see their closed sockets and finish while the context still exists.
    bridge_.reset();
    native_.reset();
    service_.reset();
    run_for(std::chrono::milliseconds(20));
    std::filesystem::remove_all(folder_);
  }

  Reply answer(const json& request) {
    const std::string name = request.value("request", "");
    // Looked up for each request, so a test may change `script_` between operations.
    if (auto it = script_.find(name); it != script_.end()) return it->second(request);
    if (name == "load_configuration") return testing::ok({{"configuration", stored_}});
    if (name == "status" || name == "follow_status") return testing::ok(status_answer(status_));
    // A save is accepted but not kept: `stored_` stays as it is unless a test's script updates it.
    return testing::ok();
  }

  // Call it while `status_` is still "connected", since it waits for that report. Tests that need
  // another status change it afterwards.
  void init() {
    native_->init([this](std::int32_t kind, std::int32_t code, const std::optional<std::string>&) {
      reports_.emplace_back(kind, code);
    });
    // IKEv2 once, then the tunnel's status as the service follows it.
    run_until([&] { return !reports_.empty() && reports_.back() == std::pair(0, 3); });
  }

  template <class Pred>
  void run_until(Pred done) {
    // A real-time limit, so that a missing event fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // A context that ran out of work would return at once from then on without this. The short
      // slice below lets the condition and the limit be checked again even when no handler is
      // ready.
      context_.restart();
      context_.run_one_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(done());
  }
  // For checks that something does not happen, and for letting work drain. There is no condition
  // to wait for.
  void run_for(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      context_.restart();
      context_.run_one_for(std::chrono::milliseconds(5));
    }
  }

  // Runs one operation of the bridge to its end.
  template <class T>
  T run(asio::awaitable<T> operation) {
    // Shared with the coroutine, so that one still running after the wait gave up does not write
    // to a dead local.
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        context_,
        [](asio::awaitable<T> operation,
           std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
          *out = co_await std::move(operation);
        }(std::move(operation), out),
        asio::detached);
    run_until([&] { return out->has_value(); });
    return std::move(**out);
  }

  // The requests that came after the first `first` ones. Take the count before the operation under
  // test.
  std::vector<std::string> names_after(std::size_t first) const {
    auto names = service_->request_names();
    return {names.begin() + static_cast<std::ptrdiff_t>(first), names.end()};
  }

  std::filesystem::path folder_;
  // Declared before the service, the client and the bridge, so it is destroyed after them.
  asio::io_context context_;
  // Stands still until a test advances it, so the client's pauses never end by themselves.
  base::VirtualClock clock_;
  json stored_ = kStoredConfiguration;
  std::string status_ = "connected";
  std::map<std::string, std::function<Reply(const json&)>> script_;
  std::unique_ptr<ScriptedService> service_;
  std::shared_ptr<ServiceNativeVpn> native_;
  std::unique_ptr<NativeBridge> bridge_;
  // Kind and code as the native layer reports them: kind 0 is the tunnel and 2 is IKEv2; code 0 is
  // invalid, 1 disconnected and 3 connected.
  std::vector<std::pair<std::int32_t, std::int32_t>> reports_;
};

TEST_F(ServiceNativeVpnTest, StartSavesTheConfigurationAndStartsWithCleanedOptions) {
  // With nothing stored, the start has to create the configuration, including its description and
  // enabled flag.
  stored_ = nullptr;
  init();
  auto started = run(bridge_->start(R"({"connect":{"location":"de","token":null}})",
                                    R"({"settings":"{}","on_demand":{"enabled":true,)"
                                    R"("rules":[{"action":"connect"}]}})"));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const auto& requests = service_->requests();
  // The save comes right before the start, which is the last request.
  const json& saved = requests[requests.size() - 2];
  ASSERT_EQ(saved["request"], "save_configuration");
  EXPECT_EQ(saved["configuration"]["description"], "Quorvel VPN");
  EXPECT_EQ(saved["configuration"]["enabled"], true);
  EXPECT_EQ(saved["configuration"]["provider_configuration"], json({{"settings", "{}"}}));
  // The profile enables on-demand, but a start saves it switched off. The rule itself is kept, as
  // the next check shows.
  EXPECT_EQ(saved["configuration"]["on_demand"]["enabled"], false);
  EXPECT_EQ(saved["configuration"]["on_demand"]["rules"].size(), 1u);
  // The null token is removed from the options before they are sent.
  EXPECT_EQ(requests.back(),
            json({{"request", "start"}, {"options", {{"connect", {{"location", "de"}}}}}}));
}

TEST_F(ServiceNativeVpnTest, StartAnswersTheRefusalAsDeniedAndOtherFailuresWithTheirText) {
  init();
  struct Case {
    std::string failing;
    Reply reply;
    Done expected;
  };
  const std::string refusal = "this user may not use the VPN service";
  const Case cases[] = {
      {"load_configuration", testing::refused(), unexpected(NativeError(NativeError::Denied{}))},
      {"save_configuration", testing::refused(), unexpected(NativeError(NativeError::Denied{}))},
      {"save_configuration", testing::failed("no space left on device"),
       unexpected(NativeError(NativeError::Failed{"no space left on device"}))},
      {"start", testing::refused(), unexpected(NativeError(NativeError::Denied{}))},
      {"start", testing::failed("the tunnel is starting"),
       unexpected(NativeError(NativeError::Failed{"the tunnel is starting"}))},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so one step fails per case and the others get the default answers.
    // The reference to `c` is good for this round, which finishes the operation.
    script_ = {{c.failing, [&](const json&) { return c.reply; }}};
    EXPECT_EQ(run(bridge_->start("{}", std::nullopt)), c.expected) << c.failing;
  }
  // Drops the last handler, whose reference to the loop variable is no longer valid.
  script_.clear();
  const auto before = service_->requests().size();
  EXPECT_EQ(run(bridge_->start("[1]", std::nullopt)),
            Done(unexpected(failed_with("the start options are not a JSON object"))));
  // Bad options are rejected before anything is sent, so no configuration is loaded or saved for
  // them.
  EXPECT_EQ(service_->requests().size(), before);
  // Elsewhere a refusal is an ordinary failure with the service's text.
  script_ = {{"load_configuration", [](const json&) { return testing::refused(); }}};
  EXPECT_EQ(run(bridge_->stop()), Done(unexpected(failed_with(refusal))));
  EXPECT_EQ(run(bridge_->apply_profile("{}", false)), Text(unexpected(failed_with(refusal))));
}

TEST_F(ServiceNativeVpnTest, ApplyingTheSameProfileTwiceSavesOnce) {
  init();
  // Keeps what was saved, so that the second round loads it back and finds nothing to change.
  script_ = {{"save_configuration", [&](const json& request) {
                stored_ = request["configuration"];
                return testing::ok();
              }}};
  const std::string profile =
      R"({"settings":"{}","kill_switch":{"include_all_networks":true,"enforce_routes":true}})";
  const auto before = service_->requests().size();
  for (int round = 0; round < 2; ++round) {
    // `arm` is true, yet on-demand stays off because the profile has no rules for it.
    EXPECT_EQ(
        run(bridge_->apply_profile(profile, true)),
        Text("includeAllNetworks=1 excludeLocalNetworks=0 enforceRoutes=1 onDemand=0 rules=[]"));
  }
  // The first round loads and saves; the second one only loads.
  EXPECT_THAT(names_after(before),
              ElementsAre("load_configuration", "save_configuration", "load_configuration"));
  // Unlike a start, applying a profile does not create a missing configuration.
  stored_ = nullptr;
  EXPECT_EQ(run(bridge_->apply_profile(profile, true)),
            Text(unexpected(NativeError(NativeError::NoConfiguration{}))));
}

TEST_F(ServiceNativeVpnTest, SendCarriesTheFrameAndReadsTheReply) {
  using Expected = std::string;
  const auto failure = [](std::string text) { return "error: " + text; };
  // Before the configuration was loaded there is nothing to send to.
  EXPECT_EQ(describe(run(bridge_->send("{}"))), failure("no VPN configuration"));
  init();
  struct Case {
    std::string name;
    Reply reply;
    Expected expected;
  };
  // A null reply and one that is not UTF-8 give the same error: "\xc3" opens a two-byte character
  // and "\x28" cannot continue it. The empty reply with `close` hangs up without a line. The last
  // case sends 1,048,586 bytes with no line end, and the client has to give up instead of
  // collecting them.
  const Case cases[] = {
      {"a reply", reply_bytes("{\"type\":\"response\"}\n"), "ok: {\"type\":\"response\"}\n"},
      {"no data", testing::ok({{"reply", nullptr}}), failure("the VPN core is not running")},
      {"not UTF-8", reply_bytes("\xc3\x28"), failure("the VPN core is not running")},
      {"not running", testing::failed("not connected to the VPN service"),
       failure("not connected to the VPN service")},
      {"closed mid-request", Reply{"", true}, failure("the VPN service closed the connection")},
      {"a line over the cap", Reply{std::string((1 << 20) + 10, 'x'), true},
       failure("the answer is too long")},
  };
  for (const auto& c : cases) {
    script_ = {{"send_message", [&](const json&) { return c.reply; }}};
    EXPECT_EQ(describe(run(bridge_->send("{\"id\":1}"))), c.expected) << c.name;
  }
  // The frame is sent byte for byte, as base64.
  EXPECT_EQ(service_->requests().back()["data"],
            base::base64_encode(std::vector<std::uint8_t>{'{', '"', 'i', 'd', '"', ':', '1', '}'}));
}

TEST_F(ServiceNativeVpnTest, WaiterThatGivesUpClosesTheConnection) {
  init();
  script_ = {{"send_message", [](const json&) { return testing::silent(); }}};
  for (int round = 1; round <= 3; ++round) {
    {
      // The waiter lives until the end of this scope and is dropped unanswered there. The request
      // has to arrive first, because the service counts a hang-up only on a connection that is
      // waiting for an answer.
      auto waiter = bridge_->begin_send("{}");
      run_until([&] {
        const auto names = service_->request_names();
        return std::count(names.begin(), names.end(), "send_message") == round;
      });
    }
    // One more hang-up per round shows that each abandoned send closes its own connection.
    run_until([&] { return service_->hang_ups() == round; });
  }
}

TEST_F(ServiceNativeVpnTest, ForgetTokenOnlyWhileTheTunnelIsDown) {
  init();
  // The open status stream is not told about this change, so the client has to ask for the status
  // anew to see it.
  status_ = "connecting";
  EXPECT_EQ(run(bridge_->forget_token()), Done(unexpected(failed_with("the VPN is still on"))));
  status_ = "disconnected";
  EXPECT_TRUE(run(bridge_->forget_token()).has_value());
  // Forgetting is sent as a start request with a special option. It has no request name of its
  // own.
  EXPECT_EQ(service_->requests().back(),
            json({{"request", "start"}, {"options", {{"forget_token", true}}}}));
}

TEST_F(ServiceNativeVpnTest, StopTurnsOnDemandOffFirst) {
  stored_["on_demand"] = {{"enabled", true}, {"rules", {{{"action", "connect"}}}}};
  init();
  const auto before = service_->requests().size();
  EXPECT_TRUE(run(bridge_->stop()).has_value());
  // The order matters: with on-demand still on, its connect rule could bring the tunnel back after
  // the stop.
  EXPECT_THAT(names_after(before), ElementsAre("load_configuration", "save_configuration", "stop"));
  // `before` is the load, so the save is the one after it.
  EXPECT_EQ(service_->requests()[before + 1]["configuration"]["on_demand"]["enabled"], false);
}

TEST_F(ServiceNativeVpnTest, LastErrorIsTheStatusError) {
  init();
  const json error = {{"domain", "x"}, {"code", 1}, {"message", "Signed out"}};
  script_ = {{"status", [&](const json&) {
                return testing::ok({{"status", "disconnected"}, {"last_error", error}});
              }}};
  // Only the message of the error object is passed on, without domain and code.
  EXPECT_EQ(run(bridge_->last_error()), "Signed out");
  EXPECT_EQ(bridge_->token(), "token");
}

TEST_F(ServiceNativeVpnTest, StatusFollowsTheServiceAcrossItsRestart) {
  init();
  // A stored configuration's status is the service's: no Invalid before it.
  EXPECT_THAT(reports_, ElementsAre(std::pair(2, 0), std::pair(0, 3)));
  // Ends the stream that the client follows. It has to report the tunnel as invalid, (0, 0), and
  // not keep the last status.
  service_->stop();
  run_until([&] { return reports_.size() >= 3; });
  EXPECT_EQ(reports_.back(), std::pair(0, 0));
  // Set before the service is back, so that the first answer after the restart already carries it.
  status_ = "disconnected";
  service_->start();
  run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reports_.size(), 3u);  // not before the pause
  // Moves the client past its pause before reconnecting. Real time alone, as in the 50 ms above,
  // does not.
  clock_.advance(std::chrono::seconds(3));
  run_until([&] { return reports_.size() >= 4; });
  EXPECT_EQ(reports_.back(), std::pair(0, 1));
}

TEST_F(ServiceNativeVpnTest, WithoutAConfigurationTheStatusIsInvalidAtOnce) {
  // Has to be set before `init`, where the client loads the configuration.
  stored_ = nullptr;
  init();
  // The extra (0, 0) comes from the missing configuration, ahead of the status that the service
  // then sends.
  EXPECT_THAT(reports_, ElementsAre(std::pair(2, 0), std::pair(0, 0), std::pair(0, 3)));
}

// The split-tunnel proxy's configuration: saved with the rules, then started or told them;
// turned off by a stop and a disabled save.
TEST_F(ServiceNativeVpnTest, SplitProxyRulesAreSavedAndStartedToldOrTurnedOff) {
  const json split_stored = {{"description", "Quorvel Split Tunnel"},
                             {"enabled", true},
                             {"provider_configuration", {{"split", "{}"}}}};
  const std::string rules = R"({"apps":[],"domains":["x.com"],"ranges":[]})";
  struct Case {
    const char* name;
    std::optional<std::string> rules;
    bool start_now;
    json stored;
    std::string status;
    std::vector<std::string> requests;
  };
  // With rules, the configuration is saved first. If it is to start now, the status decides:
  // "disconnected" leads to a start, "connected" to a message with the new rules. Without rules,
  // the proxy is stopped and then saved as disabled, and if nothing is stored the load is the only
  // request.
  const Case cases[] = {
      {"start while off",
       rules,
       true,
       nullptr,
       "disconnected",
       {"load_configuration", "save_configuration", "status", "start"}},
      {"new rules while running",
       rules,
       true,
       split_stored,
       "connected",
       {"load_configuration", "save_configuration", "status", "send_message"}},
      {"saved only",
       rules,
       false,
       split_stored,
       "connected",
       {"load_configuration", "save_configuration"}},
      {"off",
       std::nullopt,
       true,
       split_stored,
       "connected",
       {"load_configuration", "stop", "save_configuration"}},
      {"off without a configuration",
       std::nullopt,
       true,
       nullptr,
       "connected",
       {"load_configuration"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> split_requests;
    // Requests for the split proxy carry a "target", and those without one still get the main
    // tunnel's configuration. Both handlers refer to `c` and are replaced in each round.
    script_["load_configuration"] = [&](const json& request) {
      return testing::ok({{"configuration", request.contains("target") ? c.stored : stored_}});
    };
    script_["status"] = [&](const json&) { return testing::ok(status_answer(c.status)); };
    const auto first = service_->requests().size();
    auto applied = run(bridge_->apply_split_proxy(c.rules, c.start_now));
    EXPECT_TRUE(applied) << applied.error().text();
    std::vector<std::string> names;
    for (auto i = first; i < service_->requests().size(); ++i) {
      const auto& request = service_->requests()[i];
      // Without the target a request would act on the main tunnel.
      EXPECT_EQ(request.value("target", ""), "split_proxy");
      names.push_back(request.value("request", ""));
      if (names.back() == "save_configuration") {
        const auto& saved = request["configuration"];
        EXPECT_EQ(saved["description"], "Quorvel Split Tunnel");
        // Turning off keeps the configuration and saves it disabled; it is not deleted.
        EXPECT_EQ(saved["enabled"], c.rules.has_value());
        if (c.rules) {
          EXPECT_EQ(saved["provider_configuration"]["split"], *c.rules);
        }
      }
      if (names.back() == "send_message") {
        // The running proxy is told the same rules text that was saved, here as base64.
        EXPECT_EQ(request["data"],
                  base::base64_encode(std::vector<std::uint8_t>(rules.begin(), rules.end())));
      }
    }
    EXPECT_EQ(names, c.requests);
  }
}

// The service keeps only the tunnel extension's split-tunnel configuration: nothing of 1.x is
// found or changed, and with no manager there is no 1.x extension to deactivate.
TEST_F(ServiceNativeVpnTest, CleanupOf1xChangesNothingHere) {
  const json split_stored = {{"description", "Quorvel Split Tunnel"},
                             {"enabled", true},
                             {"provider_configuration", {{"split", "{}"}}}};
  // Answers each load with the split-tunnel configuration, whatever its target, so the cleanup
  // does find one and has to leave it alone.
  script_["load_configuration"] = [&](const json&) {
    return testing::ok({{"configuration", split_stored}});
  };
  const auto first = service_->requests().size();
  auto summary = run(bridge_->cleanup_1x());
  EXPECT_EQ(
      describe(summary),
      "ok: 0 configuration(s) of 1.x cleaned up; extension not deactivated: no extension (4)");
  // A single load and no save or stop: nothing was changed.
  EXPECT_THAT(names_after(first), ElementsAre("load_configuration"));
}

}  // namespace
}  // namespace qv::native_vpn
