#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "qv/webview/gtk/app.hpp"
#include "qv/webview/shell_operations.hpp"

namespace qv::webview::gtk {

AssetTable fixture_assets();

namespace test {

// The fixture page in the window "main" and a window "splash" of the same definition; `commands`
// and every shell operation are granted to "main" only.
inline ShellConfig fixture_config(const std::filesystem::path& data,
                                  std::initializer_list<const char*> commands) {
  ShellConfig config;
  config.app_version = "2.0.4";
  WindowDefinition main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Quorvel VPN";
  main.title_bar = TitleBarStyle::overlay;
  main.controls_position = Point{18, 26};
  main.size = {900, 750};
  main.min_size = Size{800, 600};
  WindowDefinition splash = main;
  splash.label = "splash";
  config.windows = {main, splash};
  config.csp = {{"default-src", "'self'"},
                {"connect-src", "ipc: http://ipc.localhost 'self'"},
                {"script-src", "'self'"},
                {"style-src", "'self' 'unsafe-inline'"}};
  config.assets = fixture_assets();
  const Grant grant{{"main"}, ExecutionContext::local};
  for (auto name : commands) config.acl.allowed[name] = {grant};
  for (auto op : kShellOperations) config.acl.allowed[std::string(op)] = {grant};
  config.data_folder = data;
  return config;
}

// A fresh data folder for the running test.
inline std::filesystem::path test_data_folder(const char* kind) {
  auto folder = std::filesystem::temp_directory_path() /
                (std::string("qv-webview-") + kind + "-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(folder);
  return folder;
}

}  // namespace test
}  // namespace qv::webview::gtk
