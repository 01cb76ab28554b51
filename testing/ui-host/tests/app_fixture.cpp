// An app of the test's own, hosted by qv_ui_host: it answers "vpn_state" itself and reports its
// plugin's set-up, so a test can tell its handler from the test's lines.

#include <cstdio>

#include "qv/ui_host/host.hpp"

int main(int argc, char** argv) {
  namespace wv = qv::webview;
  wv::gtk::AppBuilder builder;
  builder
      .plugin({.name = "fixture",
               .setup = [](wv::gtk::App&) -> qv::Result<void, std::string> {
                 std::puts(R"({"fixture":"set-up"})");
                 return {};
               },
               .on_run_event = {}})
      .invoke_handler([](wv::Invocation& call) {
        if (call.command != "vpn_state") return false;
        call.reply.resolve({{"state", "from the app"}});
        return true;
      });
  return qv::ui_host::run_host({argv + 1, argv + argc}, std::move(builder));
}
