/*
 * Starts whole programs and checks what comes back. The window tests run a host under a virtual X
 * server, send it scripts to evaluate and match the results by their "eval" number. The link test
 * goes the other way round: this process listens on a socket, and gio starts the host, which
 * passes the link on to it. Temporary paths contain the process id, so parallel runs keep apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "qv/json/codec.hpp"
#include "qv/webview/deep_links.hpp"
#include "qv/world/command.hpp"

namespace {

namespace fs = std::filesystem;
using qv::json::Json;

// The product's context in a real window under a private X server, driven over stdin.
TEST(UiHost, ShowsTheEmbeddedPageUnderTheProductsPolicy) {
  const fs::path data = fs::temp_directory_path() / ("qv-ui-host-" + std::to_string(::getpid()));
  // The first script polls every 20 ms until the page's bridge exists, so the title and class are
  // not read too early.
  const std::string input =
      R"({"eval":1,"body":"while (!window.__QV_IPC__) await new Promise(r => setTimeout(r, 20)); return [document.title, window.__QV_PLATFORM__, document.documentElement.className]"})"
      "\n"
      R"({"eval":2,"body":"const r = await fetch('ipc://localhost/shell:app_version', {method: 'POST', body: '{}'}); return [r.status, await r.json()]"})"
      "\n"
      R"({"eval":3,"body":"const r = await fetch('ipc://localhost/opener:open_url', {method: 'POST', body: '{}'}); return [r.status, await r.json()]"})"
      "\n";
  // env sets the data folder for the child alone, and -a lets xvfb-run pick a free display number,
  // so runs side by side do not clash.
  auto output = qv::world::run(
      {"env", "XDG_DATA_HOME=" + data.string(), "xvfb-run", "-a", QV_UI_HOST, "--window"}, input);
  // Removed before the assertions, because a failing ASSERT leaves the test at once.
  fs::remove_all(data);
  ASSERT_TRUE(output.has_value()) << output.error();
  ASSERT_EQ(output->status, 0) << output->text;

  std::map<int, Json> results;
  std::istringstream lines(output->text);
  for (std::string line; std::getline(lines, line);) {
    auto json = Json::parse(line, nullptr, false);
    // A line without "result" is stored whole, so a failed comparison below prints what the host
    // said instead.
    if (json.is_object() && json.contains("eval"))
      results[json["eval"]] = json.value("result", json);
  }
  EXPECT_EQ(results[1], Json::parse(R"(["Quorvel VPN", "macos", "dark platform-macos"])"));
  // The version is spelled out here, so this line has to change together with the product's
  // version.
  EXPECT_EQ(results[2], Json::parse(R"([200, "2.0.4"])"));
  EXPECT_EQ(results[3], Json::parse(R"([400, "Command opener:open_url not allowed by ACL"])"));
}

// A test program hosting its own app: the app's handler answers the page, the test sees no
// invoke line, and the host reports the app's run events.
TEST(UiHost, HostsAnAppBuiltByItsOwnBuilder) {
  const fs::path data =
      fs::temp_directory_path() / ("qv-ui-host-app-" + std::to_string(::getpid()));
  const std::string input =
      R"({"eval":1,"body":"const r = await fetch('ipc://localhost/vpn_state', {method: 'POST', body: '{}'}); return [r.status, await r.json()]"})"
      "\n"
      R"({"eval":2,"body":"const r = await fetch('ipc://localhost/check_for_update', {method: 'POST', body: '{}'}); return [r.status, await r.json()]"})"
      "\n";
  auto output = qv::world::run({"env", "XDG_DATA_HOME=" + data.string(), "xvfb-run", "-a",
                                QV_UI_HOST_APP_FIXTURE, "--window"},
                               input);
  fs::remove_all(data);
  ASSERT_TRUE(output.has_value()) << output.error();
  ASSERT_EQ(output->status, 0) << output->text;

  std::map<int, Json> results;
  std::vector<Json> others;
  std::istringstream lines(output->text);
  for (std::string line; std::getline(lines, line);) {
    auto json = Json::parse(line, nullptr, false);
    if (!json.is_object()) continue;
    if (json.contains("eval")) {
      results[json["eval"]] = json.value("result", json);
    } else {
      others.push_back(json);
    }
  }
  EXPECT_EQ(results[1], Json::parse(R"([200, {"state": "from the app"}])"));
  // The fixture's handler returns false for this command, and the page then gets a 400 that
  // differs from a refusal by the permission table.
  EXPECT_EQ(results[2], Json::parse(R"([400, "Command check_for_update not found"])"));
  const std::vector<Json> expected = {
      {{"fixture", "set-up"}}, {{"ready", true}}, {{"run-event", "ready"}}};
  // Guards the begin() + 3 below. Just the first three lines are compared, in order; further lines
  // may follow them.
  ASSERT_GE(others.size(), expected.size()) << output->text;
  EXPECT_EQ(std::vector<Json>(others.begin(), others.begin() + 3), expected) << output->text;
  for (const auto& line : others) EXPECT_FALSE(line.contains("invoke")) << line;
}

// The desktop's own way in: gio opens a vpnapp: link through the app's desktop entry (in a
// temporary XDG data folder, its program swapped for the host) whose program forwards it to the
// instance listening here.
TEST(UiHost, GioOpenReachesTheRunningInstance) {
  const fs::path root = fs::temp_directory_path() / ("qv-gio-open-" + std::to_string(::getpid()));
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  const auto socket = root / "desktop-app.sock";
  const std::string entry_name = "com.bransk.quorvel.direct.desktop";
  std::ifstream product(QV_DESKTOP_ENTRY);
  std::ofstream entry(root / "data" / "applications" / entry_name);
  bool swapped = false;
  // Copies the entry and replaces one line that must match exactly. If the product's Exec line
  // changes, swapped stays false and the test stops before gio is started.
  for (std::string line; std::getline(product, line);) {
    if (line == "Exec=desktop-app %u") {
      line = "Exec=" + std::string(QV_UI_HOST) + " --deep-links " + socket.string() + " %u";
      swapped = true;
    }
    entry << line << "\n";
  }
  // Written out now, as gio reads the file while this stream is still in scope.
  entry.close();
  ASSERT_TRUE(swapped) << "the entry does not start desktop-app with the link";
  // Makes the copied entry the default for the scheme. The temporary stream closes at the end of
  // the statement.
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/vpnapp=" << entry_name << "\n";

  // The callback uses these by reference, so they are declared before the listener and destroyed
  // after it.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> heard;
  auto started = qv::webview::DeepLinks::start(socket, {}, [&](std::vector<std::string> links) {
    std::lock_guard lock(mutex);
    heard = std::move(links);
    arrived.notify_all();
  });
  ASSERT_TRUE(started.has_value()) << started.error();
  // The data search path points at the temporary folder too, so an entry installed on the system
  // cannot take the link.
  auto output = qv::world::run({"env", "XDG_DATA_HOME=" + (root / "data").string(),
                                "XDG_CONFIG_HOME=" + (root / "config").string(),
                                "XDG_DATA_DIRS=" + (root / "data").string(), "gio", "open",
                                "vpnapp://auth/app?token=x"});
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->status, 0) << output->text;
  {
    // The inner block gives the lock back before the listener is stopped, so a callback waiting
    // for it can finish.
    std::unique_lock lock(mutex);
    // The predicate covers a link that arrived before the wait began. After ten seconds heard is
    // still empty and the comparison fails instead of hanging.
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !heard.empty(); });
    EXPECT_EQ(heard, std::vector<std::string>{"vpnapp://auth/app?token=x"});
  }
  started->emplace<qv::webview::DeepLinks::Forwarded>();  // stops the listener
  fs::remove_all(root);
}

}  // namespace
