#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "qv/json/codec.hpp"
#include "qv/world/command.hpp"

namespace {

namespace fs = std::filesystem;
using qv::json::Json;

// The product's context in a real window under a private X server, driven over stdin.
TEST(UiHost, ShowsTheEmbeddedPageUnderTheProductsPolicy) {
  const fs::path data = fs::temp_directory_path() / ("qv-ui-host-" + std::to_string(::getpid()));
  const std::string input =
      R"({"eval":1,"body":"return [document.title, window.__QV_PLATFORM__, document.documentElement.className]"})"
      "\n"
      R"({"eval":2,"body":"const r = await fetch('ipc://localhost/shell:app_version', {method: 'POST', body: '{}'}); return [r.status, await r.json()]"})"
      "\n"
      R"({"eval":3,"body":"const r = await fetch('ipc://localhost/opener:open_url', {method: 'POST', body: '{}'}); return [r.status, await r.json()]"})"
      "\n";
  auto output = qv::world::run(
      {"env", "XDG_DATA_HOME=" + data.string(), "xvfb-run", "-a", QV_UI_HOST, "--window"}, input);
  fs::remove_all(data);
  ASSERT_TRUE(output.has_value()) << output.error();
  ASSERT_EQ(output->status, 0) << output->text;

  std::map<int, Json> results;
  std::istringstream lines(output->text);
  for (std::string line; std::getline(lines, line);) {
    auto json = Json::parse(line, nullptr, false);
    if (json.is_object() && json.contains("eval"))
      results[json["eval"]] = json.value("result", json);
  }
  EXPECT_EQ(results[1], Json::parse(R"(["Quorvel VPN", "macos", "dark"])"));
  EXPECT_EQ(results[2], Json::parse(R"([200, "2.0.4"])"));
  EXPECT_EQ(results[3], Json::parse(R"([400, "Command opener:open_url not allowed by ACL"])"));
}

}  // namespace
