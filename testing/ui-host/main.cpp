// qv-ui-host: the real shell and configuration context, driven over stdin and stdout with one
// JSON object a line, for tests and for looking at the window. The product has no such entry.
//
//   qv-ui-host [--window] [--deep-links <socket> [link…]]
//
// Out: {"invoke":{"id":n,"command":…,"window":…,"args":{…}}} for each admitted call,
//      {"eval":n,"result":…} or {"eval":n,"error":"…"} for each eval line, {"ready":true}.
// In:  {"reply":n,"ok":value} or {"reply":n,"error":value}, {"emit":"name","payload":…},
//      {"eval":n,"body":"return document.title"}, {"quit":true}.
// --window opens and shows the window "main". Evals wait until its page has loaded; a quit line
// or the end of stdin ends the host once every eval has answered. --deep-links makes it one
// instance of the app's deep links at <socket>: a later start hands its links over and ends with
// 0, the first prints {"deep-link":[…]} and emits deep-link://new-url for each arrival. Nothing
// else listens on a socket and nothing on a port.

#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qv/app_config/context.hpp"
#include "qv/json/codec.hpp"
#include "qv/webview/deep_links.hpp"
#include "qv/webview/gtk/app.hpp"
#include "qv/webview/gtk/desktop.hpp"
#include "qv/webview/gtk/window.hpp"

namespace {

using qv::json::Json;
namespace wv = qv::webview;

void write_line(const Json& line) {
  std::fputs((qv::json::compact(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Host {
  std::unique_ptr<wv::gtk::App> app;
  std::map<std::uint64_t, wv::Reply> pending;
  std::uint64_t next_id = 1;
  bool loaded = false;
  std::vector<std::pair<Json, std::string>> waiting_evals;
  int running_evals = 0;
  bool quitting = false;

  // Evals still waiting for the page keep the host running.
  void quit_when_idle() {
    if (quitting && running_evals == 0 && waiting_evals.empty()) app->quit();
  }

  void page_loaded() {
    loaded = true;
    for (auto& [id, body] : std::exchange(waiting_evals, {})) eval(id, body);
    quit_when_idle();
  }

  bool invoke(wv::Invocation& call) {
    const auto id = next_id++;
    pending.emplace(id, std::move(call.reply));
    write_line({{"invoke",
                 {{"id", id},
                  {"command", call.command},
                  {"window", call.window},
                  {"args", qv::json::to_document(call.args)}}}});
    return true;
  }

  void eval(const Json& id, const std::string& body) {
    auto* window = app->window("main");
    if (window == nullptr) {
      write_line({{"eval", id}, {"error", "no window"}});
      return;
    }
    if (!loaded) {
      waiting_evals.emplace_back(id, body);
      return;
    }
    ++running_evals;
    window->eval(body, [this, id](qv::Result<std::string, std::string> result) {
      if (result) {
        write_line({{"eval", id}, {"result", Json::parse(*result, nullptr, false)}});
      } else {
        write_line({{"eval", id}, {"error", result.error()}});
      }
      --running_evals;
      quit_when_idle();
    });
  }

  void quit() {
    quitting = true;
    quit_when_idle();
  }

  void take(const std::string& text) {
    const Json line = Json::parse(text, nullptr, false);
    if (!line.is_object()) {
      std::fprintf(stderr, "qv-ui-host: not a JSON object: %s\n", text.c_str());
    } else if (line.contains("reply") && line["reply"].is_number_unsigned()) {
      auto it = pending.find(line["reply"].get<std::uint64_t>());
      if (it == pending.end()) return;
      if (line.contains("ok")) {
        it->second.resolve(line["ok"]);
      } else {
        it->second.reject(line.value("error", Json("no answer")));
      }
      pending.erase(it);
    } else if (line.contains("emit") && line["emit"].is_string()) {
      app->events().emit(line["emit"].get<std::string>(), line.value("payload", Json()));
    } else if (line.contains("eval") && line.contains("body") && line["body"].is_string()) {
      eval(line["eval"], line["body"].get<std::string>());
    } else if (line.contains("quit")) {
      quit();
    }
  }
};

void read_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto& host = *static_cast<Host*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                         &length, nullptr);
  if (line == nullptr) {
    host.quit();  // stdin closed
    return;
  }
  host.take(line);
  g_free(line);
  g_data_input_stream_read_line_async(G_DATA_INPUT_STREAM(source), G_PRIORITY_DEFAULT, nullptr,
                                      read_line, data);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool show_window = !args.empty() && args[0] == "--window";
  if (show_window) args.erase(args.begin());
  std::unique_ptr<wv::DeepLinks> deep_links;
  Host host;
  if (args.size() >= 2 && args[0] == "--deep-links") {
    auto started = wv::DeepLinks::start(
        args[1], {args.begin() + 2, args.end()}, [&host](std::vector<std::string> links) {
          wv::gtk::App::post_to_main([&host, links = std::move(links)] {
            write_line({{"deep-link", links}});
            if (host.app) host.app->events().emit("deep-link://new-url", links);
          });
        });
    if (!started) {
      std::fprintf(stderr, "qv-ui-host: %s\n", started.error().c_str());
      return 1;
    }
    if (std::holds_alternative<wv::DeepLinks::Forwarded>(*started)) return 0;
    deep_links = std::move(std::get<std::unique_ptr<wv::DeepLinks>>(*started));
  }
  auto context = qv::app_config::build_context_on_config_thread();
  if (!context) {
    std::fprintf(stderr, "creating the context failed: %s\n", context.error().c_str());
    return 101;
  }
  wv::gtk::ShellConfig config{
      .app_version = context->config.version,
      .windows = context->config.windows,
      .csp = context->config.csp,
      .assets = context->assets,
      .acl = context->acl,
      .local_origins = {"qv://localhost"},
      .data_folder = wv::gtk::app_data_folder(context->config.identifier) / "webview",
      .developer_tools = false,
  };
  auto app = wv::gtk::App::create(std::move(config),
                                  [&host](wv::Invocation& call) { return host.invoke(call); });
  if (!app) {
    std::fprintf(stderr, "qv-ui-host: %s\n", app.error().c_str());
    return 1;
  }
  host.app = std::move(*app);
  if (show_window) {
    if (auto* window = host.app->create_window("main")) {
      g_signal_connect(window->web_view(), "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) static_cast<Host*>(data)->page_loaded();
                       }),
                       &host);
      window->show();
    }
  }
  auto* in = g_data_input_stream_new(g_unix_input_stream_new(0, FALSE));
  g_data_input_stream_read_line_async(in, G_PRIORITY_DEFAULT, nullptr, read_line, &host);
  write_line({{"ready", true}});
  host.app->run();
  deep_links.reset();
  host.pending.clear();
  host.app.reset();
  g_object_unref(in);
  return 0;
}
