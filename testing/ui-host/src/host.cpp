#include "qv/ui_host/host.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lines.hpp"
#include "pipe_host.hpp"
#include "qv/app_config/context.hpp"
#include "qv/app_config/shell_options.hpp"
#include "qv/brand/brand.hpp"
#include "qv/webview/gtk/app.hpp"
#include "qv/webview/gtk/app_builder.hpp"
#include "qv/webview/gtk/desktop.hpp"
#include "qv/webview/gtk/window.hpp"

namespace {

using qv::json::Json;
using qv::ui_host::write_line;
namespace wv = qv::webview;

struct Options {
  bool window = false;
  bool pipe = false;
  std::optional<std::string> deep_link_socket;
  std::vector<std::string> links;
};

std::optional<Options> parse_options(std::vector<std::string> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--window") {
      options.window = true;
    } else if (args[i] == "--pipe") {
      options.pipe = true;
    } else if (args[i] == "--deep-links" && i + 1 < args.size()) {
      options.deep_link_socket = args[i + 1];
      options.links.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
      break;
    } else {
      return std::nullopt;
    }
  }
  // --pipe has no GTK app, so neither a window nor deep links.
  if (options.pipe && (options.window || options.deep_link_socket)) return std::nullopt;
  return options;
}

// The shell in one of its forms, and what the lines do to it.
struct Host {
  qv::ui_host::Dispatch dispatch;
  std::unique_ptr<wv::gtk::App> app;            // the shell with GTK, unless --pipe
  std::unique_ptr<qv::ui_host::PipeHost> pipe;  // --pipe
  GMainLoop* loop = nullptr;                    // --pipe runs a plain GLib loop
  bool loaded = false;
  bool window_mode = false;  // --window: evals wait for the window's page
  std::vector<std::pair<Json, std::string>> waiting_evals;
  int running_evals = 0;
  bool quitting = false;

  wv::EventHub& events() { return pipe ? pipe->events() : app->events(); }

  // Evals still waiting for the page keep the host running.
  void quit_when_idle() {
    if (!quitting || running_evals != 0 || !waiting_evals.empty()) return;
    if (loop != nullptr) {
      g_main_loop_quit(loop);
    } else {
      app->quit();
    }
  }

  void page_loaded() {
    loaded = true;
    for (auto& [id, body] : std::exchange(waiting_evals, {})) eval(id, body);
    quit_when_idle();
  }

  void eval(const Json& id, const std::string& body) {
    // The window comes with the app's ready event; until its page has loaded, evals wait.
    if (window_mode && !loaded) {
      waiting_evals.emplace_back(id, body);
      return;
    }
    auto* window = app ? app->window("main") : nullptr;
    if (window == nullptr) {
      write_line({{"eval", id}, {"error", "no window"}});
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
    } else if (line.contains("reply")) {
      dispatch.answer(line);
    } else if (line.contains("eval") && line.contains("body") && line["body"].is_string()) {
      eval(line["eval"], line["body"].get<std::string>());
    } else if (line.contains("quit")) {
      quit();
    } else if (!qv::ui_host::take_emit_line(line, events()) && !(pipe && pipe->take(line))) {
      std::fprintf(stderr, "qv-ui-host: unknown line: %s\n", text.c_str());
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

// The run events as lines, so tests can follow the app's life.
Json run_event_line(const wv::RunEvent& event) {
  struct Line {
    Json operator()(const wv::ReadyEvent&) const { return {{"run-event", "ready"}}; }
    Json operator()(const wv::ExitRequestedEvent& e) const {
      return {{"run-event", "exit-requested"}, {"code", e.code ? Json(*e.code) : Json()}};
    }
    Json operator()(const wv::ExitEvent& e) const {
      return {{"run-event", "exit"}, {"code", e.code}};
    }
    Json operator()(const wv::WindowFocusEvent& e) const {
      return {{"run-event", "focus"}, {"window", e.label}, {"focused", e.focused}};
    }
    Json operator()(const wv::WindowDestroyedEvent& e) const {
      return {{"run-event", "destroyed"}, {"window", e.label}};
    }
    Json operator()(const wv::ReopenEvent& e) const {
      return {{"run-event", "reopen"}, {"visible", e.has_visible_windows}};
    }
  };
  return std::visit(Line{}, event);
}

// The window "main": the app's own when it has opened one (the app shows it), else one of the
// host's, shown at once.
void show_main_window(Host& host) {
  auto* window = host.app->window("main");
  const bool own = window == nullptr;
  if (own) window = host.app->create_window("main");
  if (window == nullptr) return;
  g_signal_connect(window->web_view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Host*>(data)->page_loaded();
                   }),
                   &host);
  if (own) window->show();
}

// The app of `builder` with the deep-link facility when asked for, one more plugin that reports
// the run events, and the test as the invoke handler unless the app has its own.
qv::Result<wv::gtk::AppBuilder::Built, std::string> build_app(qv::app_config::Context& context,
                                                              const Options& options, Host& host,
                                                              wv::gtk::AppBuilder builder) {
  if (options.deep_link_socket) {
    builder.deep_links(std::string(qv::brand::kBrand.url_scheme), options.links,
                       *options.deep_link_socket);
  }
  // Registered after the app's own plugins, and queued on the main loop after what they queued
  // at the ready event: when the app opens its window "main" (with its page policy) there, the
  // host takes that one.
  builder.plugin({.name = "qv-ui-host",
                  .setup = {},
                  .on_run_event = [&host](wv::gtk::App&, wv::RunEvent& event) {
                    if (host.window_mode && std::holds_alternative<wv::ReadyEvent>(event)) {
                      wv::gtk::App::post_to_main([&host] { show_main_window(host); });
                    }
                    write_line(run_event_line(event));
                  }});
  if (!builder.has_invoke_handler()) {
    builder.invoke_handler([&host](wv::Invocation& call) {
      host.dispatch.invoke(call);
      return true;
    });
  }
  return builder.build({
      .app_version = context.config.version,
      .windows = context.config.windows,
      .csp = context.config.csp,
      .assets = context.assets,
      .acl = context.acl,
      .local_origins = qv::app_config::local_origins(context.config),
      .data_folder = wv::gtk::app_data_folder(context.config.identifier) / "webview",
      .developer_tools = qv::app_config::developer_tools(),
  });
}

}  // namespace

namespace qv::ui_host {

int run_host(const std::vector<std::string>& arguments, wv::gtk::AppBuilder builder) {
  const auto options = parse_options(arguments);
  if (!options) {
    std::fputs("usage: qv-ui-host [--window] [--deep-links <socket> [link…]] | qv-ui-host --pipe\n",
               stderr);
    return 2;
  }
  auto context = qv::app_config::build_context_on_config_thread();
  if (!context) {
    std::fprintf(stderr, "creating the context failed: %s\n", context.error().c_str());
    return 101;
  }
  Host host;
  if (options->pipe) {
    host.pipe = std::make_unique<qv::ui_host::PipeHost>(*context, host.dispatch);
    host.loop = g_main_loop_new(nullptr, FALSE);
  } else {
    auto built = build_app(*context, *options, host, std::move(builder));
    if (!built) {
      std::fprintf(stderr, "qv-ui-host: %s\n", built.error().c_str());
      return 1;
    }
    if (std::holds_alternative<wv::gtk::AppBuilder::AlreadyRunning>(*built)) return 0;
    host.app = std::move(std::get<std::unique_ptr<wv::gtk::App>>(*built));
    host.app->events().listen_app("deep-link://new-url", [](const Json& links) {
      write_line({{"deep-link", links}});
    });
    host.window_mode = options->window;
  }
  auto* in = g_data_input_stream_new(g_unix_input_stream_new(0, FALSE));
  g_data_input_stream_read_line_async(in, G_PRIORITY_DEFAULT, nullptr, read_line, &host);
  write_line({{"ready", true}});
  int status = 0;
  if (host.loop != nullptr) {
    g_main_loop_run(host.loop);
    g_main_loop_unref(host.loop);
  } else if (auto ran = host.app->run(); ran) {
    status = *ran;
  } else {
    std::fprintf(stderr, "qv-ui-host: %s\n", ran.error().c_str());
    status = 1;
  }
  host.dispatch.drop_all();
  host.app.reset();
  g_object_unref(in);
  return status;
}

}  // namespace qv::ui_host
