/*
 * Runs the GTK main loop for the one App of the process and brings work from other threads onto
 * it. A page call enters at handle_ipc, where the router's result may be a window operation or an
 * invocation for the opener or the app's handler. Events go the other way: the hub posts each
 * delivery to the loop, which looks the window up by label again, since it may have closed
 * meanwhile. Closing the last window and exit() share request_exit, where a hook may refuse;
 * otherwise stop_loop ends the loop and run() returns.
 */
#include "qv/webview/gtk/app.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "qv/base/log.hpp"
#include "qv/webview/deep_links.hpp"
#include "qv/webview/gtk/window.hpp"

namespace qv::webview::gtk {
namespace {

// Must equal the command in the click script and the permission key that AppBuilder::build adds.
constexpr std::string_view kOpenUrl = "opener:open_url";
constexpr std::string_view kNewUrl = "deep-link://new-url";

}  // namespace

Result<std::unique_ptr<App>, std::string> App::create(ShellConfig config, InvokeHandler handler) {
  // Unlike gtk_init, this returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return unexpected(std::string("cannot open a display"));
  }
  return std::unique_ptr<App>(new App(std::move(config), std::move(handler)));
}

// Members are initialised in the order of their declaration, so config_ and events_ must stay
// declared before router_, which is built from both.
App::App(ShellConfig config, InvokeHandler handler)
    : config_(std::move(config)),
      handler_(std::move(handler)),
      assets_(config_.assets, config_.csp),
      events_([](std::string_view label, std::string envelope) {
        // Deliveries come from any thread; the web view only from the main one.
        post_to_main([label = std::string(label), envelope = std::move(envelope)] {
          // The one app of the process owns every window.
          if (auto* app = App::instance_) {
            if (auto* window = app->window(label)) window->deliver_event(envelope);
          }
        });
      }),
      router_(config_.acl, config_.local_origins, config_.app_version, events_) {
  instance_ = this;
}

App::~App() {
  deep_links_.reset();
  windows_.clear();
  // Delivery, link and window-closed tasks may still be queued; they find null here and do
  // nothing.
  instance_ = nullptr;
}

Window* App::create_window(std::string_view label, std::string_view page) {
  auto it = std::ranges::find(config_.windows, label, &WindowDefinition::label);
  if (it == config_.windows.end() || windows_.contains(label)) return nullptr;
  const auto folder = (config_.data_folder / std::string(label)).string();
  auto window = std::make_unique<Window>(*this, *it, folder, config_.developer_tools);
  window->load(page.empty() ? std::string_view(it->page) : page);
  // Page calls depend on this entry: serve_ipc finds the window here by label and answers 404
  // without it.
  return windows_.emplace(std::string(label), std::move(window)).first->second.get();
}

Window* App::window(std::string_view label) {
  auto it = windows_.find(label);
  return it != windows_.end() ? it->second.get() : nullptr;
}

bool App::has_visible_windows() const {
  return std::ranges::any_of(windows_, [](const auto& entry) {
    return gtk_widget_get_visible(GTK_WIDGET(entry.second->gtk_window())) != FALSE;
  });
}

void App::post_to_main(std::function<void()> task) {
  // GLib carries only a plain pointer, so the task lives on the heap until the source's destroy
  // callback deletes it.
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Result<int, std::string> App::run() {
  // A plugin's set-up may call exit() while the app is being built. With exit(3), stop_loop stores
  // 3, quit() finds no loop to end, and this returns 3.
  if (exiting_) return exit_code_;  // asked to exit before the loop ran
  post_to_main([this] {
    if (setup_) {
      if (auto done = setup_(*this); !done) {
        setup_error_ = done.error();
        // Leaves the loop without ReadyEvent or ExitEvent; run() then reports setup_error_ instead
        // of a code.
        gtk_main_quit();
        return;
      }
    }
    run_event(ReadyEvent{});
  });
  gtk_main();
  if (setup_error_) return unexpected("the app's set-up: " + *setup_error_);
  return exit_code_;
}

void App::exit(int code) {
  request_exit(code);
}

void App::quit() {
  // gtk_main_quit may be called only while a loop runs.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void App::run_event(RunEvent event) {
  for (auto& plugin : plugins_) {
    if (plugin.on_run_event) plugin.on_run_event(*this, event);
  }
}

// Calls the hooks itself, because run_event takes its event by value and a `prevented` set there
// would be lost with the copy. The hooks share one event, and the flag is read after the last of
// them. No code, as when the last window closes, ends the app with 0.
void App::request_exit(std::optional<int> code) {
  if (exiting_) return;
  RunEvent request = ExitRequestedEvent{code};
  for (auto& plugin : plugins_) {
    if (plugin.on_run_event) plugin.on_run_event(*this, request);
  }
  if (std::get<ExitRequestedEvent>(request).prevented) return;
  stop_loop(code.value_or(0));
}

void App::stop_loop(int code) {
  // Set before the hooks see ExitEvent, so that a hook calling exit() returns at once instead of
  // starting a second exit.
  exiting_ = true;
  exit_code_ = code;
  run_event(ExitEvent{code});
  quit();
}

void App::handle_ipc(IpcRequest request, Reply reply) {
  auto routed = router_.route(std::move(request), std::move(reply));
  if (auto* call = std::get_if<WindowCall>(&routed)) {
    if (auto* target = window(call->window)) target->perform(call->operation);
    // The call resolves even when no window has that label.
    call->reply.resolve(nullptr);
  } else if (auto* invocation = std::get_if<Invocation>(&routed)) {
    // The opener comes first, so with it installed the app's handler does not see this command.
    if (open_url_call(*invocation)) return;
    if (!handler_ || !handler_(*invocation)) {
      invocation->reply.reject(command_not_found(invocation->command));
    }
  }
}

// True means the call has been answered, even by a rejection, and handle_ipc stops there. False
// leaves it to the app's handler.
bool App::open_url_call(Invocation& call) {
  if (call.command != kOpenUrl || !open_url_) return false;
  const auto& args = call.args.as_object();
  auto url = std::ranges::find(args, std::string_view("url"),
                               [](const auto& m) { return std::string_view(m.first); });
  if (url == args.end() || url->second.kind() != json::Value::Kind::String) {
    call.reply.reject("the url must be a text");
  } else if (auto opened = open_url_(url->second.as_string()); !opened) {
    call.reply.reject(opened.error());
  } else {
    call.reply.resolve(nullptr);
  }
  return true;
}

void App::window_focus_changed(std::string_view label, bool focused) {
  run_event(WindowFocusEvent{std::string(label), focused});
}

void App::window_closed(std::string_view label) {
  events_.forget_window(label);
  // Let GTK finish destroying the window before its owner goes; the hooks hear of it after.
  post_to_main([label = std::string(label)] {
    auto* app = App::instance_;
    // Erasing nothing means the window was already removed, so its WindowDestroyedEvent is not
    // sent twice.
    if (app == nullptr || app->windows_.erase(label) == 0) return;
    app->run_event(WindowDestroyedEvent{label});
    // Checked after the hooks have run: one that opens a new window on WindowDestroyedEvent keeps
    // the app going.
    if (app->windows_.empty()) app->request_exit(std::nullopt);
  });
}

void App::links_arrived(std::vector<std::string> links) {
  if (links.empty()) {
    run_event(ReopenEvent{has_visible_windows()});
  } else {
    events_.emit(kNewUrl, links);
  }
}

}  // namespace qv::webview::gtk
