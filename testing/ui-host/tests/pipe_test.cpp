/*
 * Runs the host once per scenario and judges it by its output. run_pipe sends the prepared lines
 * to its stdin, waits for it to end and sorts what it printed into a Transcript; the tests then
 * compare that with the answers they expect. Since the whole input is fixed before the process
 * starts, the order of the lines is the order of events in a scenario, and replies must name their
 * invoke ids in advance.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qv/app_config/context.hpp"
#include "qv/base/encoding.hpp"
#include "qv/json/codec.hpp"
#include "qv/webview/asset_server.hpp"
#include "qv/world/command.hpp"

// qv-ui-host --pipe as a Chromium driver uses it: requests in, answers out, no display.
namespace {

using qv::json::Json;

constexpr const char* kApp = "http://qv.localhost";

// Answers are looked up by request number, so the order they arrive in does not matter. The lists
// keep the order of output, which the event and window tests compare.
struct Transcript {
  std::map<std::uint64_t, Json> routes;  // answers by request number, body decoded
  std::vector<Json> invokes, events, window_operations;
};

// Feeds the lines in order, then ends stdin; every call still waiting is answered at the end.
Transcript run_pipe(const std::vector<Json>& lines) {
  std::string input;
  for (const auto& line : lines) input += qv::json::compact(line) + "\n";
  // Ids start at 1 in a new process, so a prepared {"reply":1} line matches the first admitted
  // call of the run.
  auto output = qv::world::run({QV_UI_HOST, "--pipe"}, input);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. The check below leaves with an empty transcript instead.
  EXPECT_TRUE(output.has_value()) << output.error();
  Transcript transcript;
  if (!output) return transcript;
  EXPECT_EQ(output->status, 0) << output->text;
  std::istringstream text(output->text);
  for (std::string raw; std::getline(text, raw);) {
    // With exceptions off, text that is not JSON gives a discarded value. That is no object, so
    // the line is skipped.
    auto line = Json::parse(raw, nullptr, false);
    if (!line.is_object()) continue;
    if (line.contains("route")) {
      // The body travels as base64 so that arbitrary bytes survive a JSON string. It is decoded in
      // place; a body that cannot be decoded fails the test and reads as empty.
      auto body = qv::base::base64_decode(line["body"].get<std::string>());
      EXPECT_TRUE(body.has_value()) << raw;
      line["body"] = body ? std::string(body->begin(), body->end()) : "";
      transcript.routes[line["route"].get<std::uint64_t>()] = line;
    } else if (line.contains("invoke")) {
      transcript.invokes.push_back(line["invoke"]);
    } else if (line.contains("event")) {
      transcript.events.push_back(line["event"]);
    } else if (line.contains("window")) {
      transcript.window_operations.push_back(line["window"]);
    }
  }
  return transcript;
}

// The defaults describe a request from the app's own page in the main window, so a case spells out
// just what it changes, up to the last argument it needs.
Json call(std::uint64_t id, const std::string& command, const std::string& body = "{}",
          const std::string& window = "main", const std::string& origin = kApp,
          const std::string& method = "POST") {
  return {{"route", id},      {"window", window}, {"origin", origin},
          {"method", method}, {"body", body},     {"url", "http://ipc.localhost/" + command}};
}

// Has no "body" field; the host reads a missing text field as an empty string.
Json get(std::uint64_t id, const std::string& url) {
  return {{"route", id}, {"window", "main"}, {"origin", kApp}, {"method", "GET"}, {"url", url}};
}

// Every embedded file crosses the pipe byte for byte, with the type and policy the window's
// scheme gives it.
TEST(UiHostPipe, ServesEveryEmbeddedAssetAsTheShellDoes) {
  const auto context = qv::app_config::build_context();
  const qv::webview::AssetServer server(context.assets, context.config.csp);
  std::vector<Json> lines;
  for (const auto& asset : context.assets.assets) {
    // The size before the push is the request number, so request i asks for asset i and the four
    // extra requests get n to n + 3, where n is the number of assets.
    lines.push_back(get(lines.size(), std::string(kApp) + std::string(asset.path)));
  }
  lines.push_back(get(lines.size(), std::string(kApp) + "/?splash=1&version=2.1.0"));
  lines.push_back(get(lines.size(), std::string(kApp) + "/no-such-file.js"));
  lines.push_back(get(lines.size(), "https://example.com/index.html"));
  // Starts with the app's origin as plain text but names another host, so a bare prefix comparison
  // would let it through.
  lines.push_back(get(lines.size(), "http://qv.localhost.example.com/index.html"));
  auto transcript = run_pipe(lines);
  // Stops here if an answer is missing, as operator[] below would quietly insert a null entry for
  // it.
  ASSERT_EQ(transcript.routes.size(), lines.size());

  for (std::size_t i = 0; i < context.assets.assets.size(); ++i) {
    const auto path = context.assets.assets[i].path;
    const auto expected = server.serve(path);
    const auto& answer = transcript.routes[i];
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["body"].get<std::string>(), expected.body);
    EXPECT_EQ(answer["headers"]["Content-Type"], expected.content_type);
    const bool html = path.ends_with(".html");
    EXPECT_EQ(answer["headers"].contains("Content-Security-Policy"), html);
    if (html) {
      // Relies on the policy being the first extra header of an HTML answer; at() throws if there
      // is none.
      EXPECT_EQ(answer["headers"]["Content-Security-Policy"], expected.headers.at(0).second);
    }
  }
  const auto n = context.assets.assets.size();
  const auto index = server.serve("/index.html");
  EXPECT_EQ(transcript.routes[n]["body"].get<std::string>(), index.body);  // "/" with a query
  EXPECT_EQ(transcript.routes[n + 1]["status"], 404);
  // These addresses lie outside both origins. The missing file at n + 1 also gives 404, so the
  // body text is what tells the two refusals apart.
  for (auto i : {n + 2, n + 3}) {
    EXPECT_EQ(transcript.routes[i]["status"], 404);
    EXPECT_EQ(transcript.routes[i]["body"], "not an app address");
  }
}

// One row is one run of the host, which is why the rows can all use request 0 and invoke 1. With a
// null reply, an admitted call stays waiting until stdin ends and is then rejected.
struct CallCase {
  const char* name;
  Json request;
  Json reply;  // the test's reply line for invoke 1, or null
  int status;
  Json body;            // the answer's JSON
  const char* invoked;  // the command the test saw, or nullptr
};

// The permission table and the router behind routed calls: only the app's page, in a window
// that is granted the name, reaches the test's handler.
TEST(UiHostPipe, RoutesCallsThroughThePermissionTable) {
  const auto version = qv::app_config::build_context().config.version;
  // The last row sends 1024 * 1024 + 1 = 1048577 spaces, one byte over the limit. Spaces alone are
  // not JSON either, so the expected message also shows that the size is judged before the
  // content.
  const CallCase cases[] = {
      {"admitted, answered",
       call(0, "vpn_state"),
       {{"reply", 1}, {"ok", {{"state", "off"}}}},
       200,
       {{"state", "off"}},
       "vpn_state"},
      {"admitted, refused by the app",
       call(0, "vpn_state"),
       {{"reply", 1}, {"error", {{"kind", "refusal"}}}},
       400,
       {{"kind", "refusal"}},
       "vpn_state"},
      {"admitted, never answered", call(0, "vpn_state"), nullptr, 400,
       "the command ended without an answer", "vpn_state"},
      {"splash window", call(0, "vpn_state", "{}", "splash"), nullptr, 400,
       "Command vpn_state not allowed by ACL", nullptr},
      {"window's own scheme is not local here",
       call(0, "vpn_state", "{}", "main", "qv://localhost"), nullptr, 400,
       "Command vpn_state not allowed by ACL", nullptr},
      {"foreign origin", call(0, "vpn_state", "{}", "main", "https://example.com"), nullptr, 400,
       "Command vpn_state not allowed by ACL", nullptr},
      {"never granted", call(0, "opener:open_url", R"({"url":"https://example.com"})"), nullptr,
       400, "Command opener:open_url not allowed by ACL", nullptr},
      {"shell version", call(0, "shell:app_version"), nullptr, 200, version, nullptr},
      {"array body", call(0, "vpn_state", "[1]"), nullptr, 400,
       "the arguments must be a JSON object", nullptr},
      {"oversized body", call(0, "vpn_state", std::string(1024 * 1024 + 1, ' ')), nullptr, 400,
       "the request body is larger than 1 MiB", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> lines = {c.request};
    // The reply has to follow the request: an id that is not waiting yet would be ignored, and the
    // call would end unanswered.
    if (!c.reply.is_null()) lines.push_back(c.reply);
    auto transcript = run_pipe(lines);
    ASSERT_TRUE(transcript.routes.contains(0));
    const auto& answer = transcript.routes[0];
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(answer["headers"]["Access-Control-Allow-Origin"], c.request["origin"]);
    // The body is JSON text inside the line's own JSON, so it is parsed a second time; an error
    // message is a quoted string there.
    EXPECT_EQ(Json::parse(answer["body"].get<std::string>()), c.body);
    if (c.invoked != nullptr) {
      ASSERT_EQ(transcript.invokes.size(), 1u);
      EXPECT_EQ(transcript.invokes[0]["command"], c.invoked);
      EXPECT_EQ(transcript.invokes[0]["window"], "main");
    } else {
      EXPECT_TRUE(transcript.invokes.empty());
    }
  }
}

// The first two requests are settled by their method before the router sees them. The third is a
// POST with the right origin and fails on its body, so none of them produces an invoke line.
TEST(UiHostPipe, AnswersPreflightsAndRefusesOtherMethods) {
  auto transcript =
      run_pipe({call(0, "vpn_state", "", "main", kApp, "OPTIONS"),
                call(1, "vpn_state", "", "main", kApp, "GET"), call(2, "vpn_state", "not json")});
  EXPECT_EQ(transcript.routes[0]["status"], 204);
  EXPECT_EQ(transcript.routes[0]["headers"]["Access-Control-Allow-Origin"], kApp);
  EXPECT_EQ(transcript.routes[0]["headers"]["Access-Control-Allow-Methods"], "POST");
  EXPECT_EQ(transcript.routes[1]["status"], 405);
  EXPECT_EQ(transcript.routes[2]["status"], 400);
  EXPECT_TRUE(Json::parse(transcript.routes[2]["body"].get<std::string>())
                  .get<std::string>()
                  .starts_with("the request body is not JSON"));
  EXPECT_TRUE(transcript.invokes.empty());
}

// Events reach a page only while it listens, with the payload intact; a page's own emit reaches
// pages; a window with no grant cannot listen; a closed window hears nothing more.
TEST(UiHostPipe, DeliversEventsToSubscribedPagesOnly) {
  // Closing tags, both kinds of quote and U+2028 can each break a script that has data pasted into
  // it unescaped. The payload must come back equal after parsing.
  const Json payload = {{"text", "</script><script>alert(1)</script> \u2028 \"quoted\" 'single'"}};
  // Position decides who hears what. Payload 0 comes before the first listen and 3 after the
  // window has closed. Of the page's own emits, request 2 is too early and request 6 follows the
  // unlisten, which leaves request 4. The unlisten names its subscription by the handler number 7
  // given to listen.
  auto transcript = run_pipe({
      {{"emit", "service-event"}, {"payload", 0}},  // nobody listens yet
      call(0, "shell:listen", R"({"event":"service-event","handler":5})"),
      call(1, "shell:listen", R"({"event":"service-event","handler":6})", "splash"),
      {{"emit", "service-event"}, {"payload", payload}},
      {{"emit_to", "splash"}, {"event", "service-event"}, {"payload", 1}},
      {{"emit_to", "main"}, {"event", "service-event"}, {"payload", 2}},
      call(2, "shell:emit", R"({"event":"menu-open-page","payload":"settings"})"),
      call(3, "shell:listen", R"({"event":"menu-open-page","handler":7})"),
      call(4, "shell:emit", R"({"event":"menu-open-page","payload":"settings"})"),
      call(5, "shell:unlisten", R"({"event":"menu-open-page","eventId":7})"),
      call(6, "shell:emit", R"({"event":"menu-open-page","payload":"home"})"),
      {{"closed", "main"}},
      {{"emit", "service-event"}, {"payload", 3}},
  });
  // Request 1 is the splash window's listen, which is refused. The emits that nobody hears still
  // succeed with 200.
  for (std::uint64_t i = 0; i <= 6; ++i)
    EXPECT_EQ(transcript.routes[i]["status"], i == 1 ? 400 : 200) << i;
  std::vector<Json> heard;
  for (const auto& event : transcript.events) {
    EXPECT_EQ(event["window"], "main");
    heard.push_back(Json::parse(event["envelope"].get<std::string>()));
  }
  // Payload 1 is absent too: it was addressed to "splash", whose listen had failed.
  const std::vector<Json> expected = {
      {{"event", "service-event"}, {"id", 5}, {"payload", payload}},
      {{"event", "service-event"}, {"id", 5}, {"payload", 2}},
      {{"event", "menu-open-page"}, {"id", 7}, {"payload", "settings"}},
  };
  EXPECT_EQ(heard, expected);
}

TEST(UiHostPipe, HandsWindowOperationsToTheDriver) {
  auto transcript = run_pipe({call(0, "shell:minimize"), call(1, "shell:toggle_maximize"),
                              call(2, "shell:start_dragging"), call(3, "shell:close")});
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(transcript.routes[i]["status"], 200);
    // The four letters of JSON text that a reply resolved with nullptr produces, not a JSON null
    // in the line.
    EXPECT_EQ(transcript.routes[i]["body"], "null");
  }
  std::vector<Json> operations;
  for (const auto& op : transcript.window_operations) {
    EXPECT_EQ(op["window"], "main");
    operations.push_back(op["operation"]);
  }
  // The lines must come out in the order of the requests, one for each.
  EXPECT_EQ(operations,
            (std::vector<Json>{"minimize", "toggle_maximize", "start_dragging", "close"}));
}

}  // namespace
