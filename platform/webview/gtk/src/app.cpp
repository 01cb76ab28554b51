#include "qv/webview/gtk/app.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "qv/base/log.hpp"
#include "qv/webview/gtk/window.hpp"

namespace qv::webview::gtk {

Result<std::unique_ptr<App>, std::string> App::create(ShellConfig config, InvokeHandler handler) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return unexpected(std::string("cannot open a display"));
  }
  return std::unique_ptr<App>(new App(std::move(config), std::move(handler)));
}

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
  windows_.clear();
  instance_ = nullptr;
}

Window* App::create_window(std::string_view label, std::string_view page) {
  auto it = std::ranges::find(config_.windows, label, &WindowDefinition::label);
  if (it == config_.windows.end() || windows_.contains(label)) return nullptr;
  const auto folder = (config_.data_folder / std::string(label)).string();
  auto window = std::make_unique<Window>(*this, *it, folder, config_.developer_tools);
  window->load(page.empty() ? std::string_view(it->page) : page);
  return windows_.emplace(std::string(label), std::move(window)).first->second.get();
}

Window* App::window(std::string_view label) {
  auto it = windows_.find(label);
  return it != windows_.end() ? it->second.get() : nullptr;
}

void App::post_to_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void App::run() {
  gtk_main();
}

void App::quit() {
  gtk_main_quit();
}

void App::handle_ipc(IpcRequest request, Reply reply) {
  auto routed = router_.route(std::move(request), std::move(reply));
  if (auto* call = std::get_if<WindowCall>(&routed)) {
    if (auto* target = window(call->window)) target->perform(call->operation);
    call->reply.resolve(nullptr);
  } else if (auto* invocation = std::get_if<Invocation>(&routed)) {
    if (!handler_ || !handler_(*invocation)) {
      invocation->reply.reject(command_not_found(invocation->command));
    }
  }
}

void App::window_closed(std::string_view label) {
  events_.forget_window(label);
  // Let GTK finish destroying the window before its owner goes.
  post_to_main([label = std::string(label)] {
    if (auto* app = App::instance_) app->windows_.erase(label);
  });
}

}  // namespace qv::webview::gtk
