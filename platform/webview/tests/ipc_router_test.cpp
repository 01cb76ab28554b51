/*
 * Sends hand-written calls through an IpcRouter and checks both places where a result can appear:
 * the value `route` returns and the outcome given to the call's Reply. Refusals and plain shell
 * operations end in an outcome, while an admitted application command comes back as an Invocation
 * and a window command as a WindowCall, still to be carried out by the receiver. The fixture
 * shares one EventHub between the router and the test, so a test can compare what pages receive
 * with what app listeners hear.
 */
#include "qv/webview/ipc_router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv/webview/shell_operations.hpp"

namespace qv::webview {
namespace {

class IpcRouterTest : public ::testing::Test {
 protected:
  // Every grant here is for window "main" in the local context, so a call from another window or
  // origin finds no match.
  static PermissionTable table() {
    PermissionTable t;
    const Grant main{{"main"}, ExecutionContext::local};
    for (auto name : {"vpn_state", "vpn_connect"}) t.allowed[name] = {main};
    for (auto operation : kShellOperations) t.allowed[std::string(operation)] = {main};
    return t;
  }

  // Routes a call; the outcome when the router answered it itself.
  std::pair<Routed, std::optional<Outcome>> call(std::string command, std::string body = "",
                                                 std::string window = "main",
                                                 std::string origin = "qv://localhost") {
    // A Reply may be answered, or dropped and so rejected, after this function returned; shared
    // ownership keeps the slot alive for that late write.
    auto outcome = std::make_shared<std::optional<Outcome>>();
    // The request takes its four strings in another order than this function does, and a swap
    // would still compile.
    auto routed = router.route({window, origin, command, body},
                               Reply([outcome](Outcome o) { *outcome = std::move(o); }));
    return {std::move(routed), *outcome};
  }

  std::vector<std::pair<std::string, std::string>> delivered;
  // Declared after `delivered`, which its callback fills, and before `router`, which is
  // constructed with it.
  EventHub events{[this](std::string_view w, std::string e) { delivered.emplace_back(w, e); }};
  IpcRouter router{table(), {"qv://localhost"}, "2.0.4", events};
};

TEST_F(IpcRouterTest, Refusals) {
  // One byte over the limit and not valid JSON either, so the expected text shows that size is
  // checked before parsing.
  const std::string big(kMaxBody + 1, ' ');
  // The first three rows change only window or origin. In the cut-off body, `{"location":` is 12
  // characters long, hence column 12.
  const struct {
    std::string command, body, window, origin, text;
  } cases[] = {
      {"vpn_state", "", "splash", "qv://localhost", "Command vpn_state not allowed by ACL"},
      {"vpn_state", "", "main", "http://qv.localhost", "Command vpn_state not allowed by ACL"},
      {"vpn_state", "", "main", "https://example.com", "Command vpn_state not allowed by ACL"},
      {"opener:open_url", "{}", "main", "qv://localhost",
       "Command opener:open_url not allowed by ACL"},
      {"vpn_connect", big, "main", "qv://localhost", "the request body is larger than 1 MiB"},
      {"vpn_connect", "{\"location\":", "main", "qv://localhost",
       "the request body is not JSON: EOF while parsing a value at line 1 column 12"},
      {"vpn_connect", "[1]", "main", "qv://localhost", "the arguments must be a JSON object"},
      {"shell:listen", R"({"event":"a b","handler":1})", "main", "qv://localhost",
       "invalid event name"},
      {"shell:listen", R"({"event":"x","handler":-1})", "main", "qv://localhost",
       "invalid event handler id"},
      {"shell:emit_to", R"({"event":"x","target":""})", "main", "qv://localhost",
       "invalid event target"},
  };
  for (const auto& c : cases) {
    auto [routed, outcome] = call(c.command, c.body, c.window, c.origin);
    EXPECT_TRUE(std::holds_alternative<Answered>(routed)) << c.text;
    // Compared as an error outcome; a call resolved with the same text would not be equal.
    EXPECT_EQ(outcome, std::optional<Outcome>(unexpected(json::Json(c.text)))) << c.command;
  }
}

TEST_F(IpcRouterTest, AdmittedCommandBecomesAnInvocation) {
  auto [routed, outcome] = call("vpn_connect", R"({"location":"de"})");
  ASSERT_TRUE(std::holds_alternative<Invocation>(routed));
  auto& invocation = std::get<Invocation>(routed);
  EXPECT_EQ(invocation.command, "vpn_connect");
  EXPECT_EQ(invocation.window, "main");
  ASSERT_EQ(invocation.args.as_object().size(), 1u);
  EXPECT_EQ(invocation.args.as_object()[0].second.as_string(), "de");
  // A Reply dropped unanswered rejects itself, so an unset outcome also shows that the reply is
  // still held.
  EXPECT_FALSE(outcome.has_value());

  auto [empty_body, ignored] = call("vpn_state");
  ASSERT_TRUE(std::holds_alternative<Invocation>(empty_body));
  // An empty body counts as an empty argument object, although empty text is not JSON.
  EXPECT_TRUE(std::get<Invocation>(empty_body).args.as_object().empty());
}

TEST_F(IpcRouterTest, ShellOperations) {
  EXPECT_EQ(call("shell:app_version").second, std::optional<Outcome>(json::Json("2.0.4")));

  const std::pair<std::string_view, WindowOperation> window_calls[] = {
      {kClose, WindowOperation::close},
      {kMinimize, WindowOperation::minimize},
      {kToggleMaximize, WindowOperation::toggle_maximize},
      {kInternalToggleMaximize, WindowOperation::toggle_maximize},
      {kStartDragging, WindowOperation::start_dragging},
  };
  for (const auto& [name, operation] : window_calls) {
    auto [routed, outcome] = call(std::string(name));
    // Stops here on a mismatch, because std::get would throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<WindowCall>(routed)) << name;
    EXPECT_EQ(std::get<WindowCall>(routed).operation, operation) << name;
    EXPECT_EQ(std::get<WindowCall>(routed).window, "main");
  }
}

TEST_F(IpcRouterTest, PageSubscribesAndEmitsToPagesOnly) {
  int app_heard = 0;
  events.listen_app("ping", [&](const json::Json&) { ++app_heard; });
  // The page's handler id 9 is also the answer, the `id` in the delivery and the `eventId` that
  // unsubscribes.
  EXPECT_EQ(call("shell:listen", R"({"event":"ping","handler":9})").second,
            std::optional<Outcome>(json::Json(9)));
  EXPECT_EQ(call("shell:emit", R"({"event":"ping","payload":{"n":[1,"</script>"]}})").second,
            std::optional<Outcome>(json::Json(nullptr)));
  EXPECT_THAT(delivered,
              ::testing::ElementsAre(::testing::Pair(
                  "main", R"({"event":"ping","id":9,"payload":{"n":[1,"</script>"]}})")));
  EXPECT_EQ(app_heard, 0);

  // "splash" has no subscription, and "main", which does listen to ping, must not get an event
  // aimed elsewhere.
  call("shell:emit_to", R"({"event":"ping","target":"splash"})");
  EXPECT_EQ(delivered.size(), 1u);
  call("shell:unlisten", R"({"event":"ping","eventId":9})");
  // Emitted by the app itself, this reaches the app listener, which the page's own emit above did
  // not.
  events.emit("ping", 1);
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(app_heard, 1);
}

}  // namespace
}  // namespace qv::webview
