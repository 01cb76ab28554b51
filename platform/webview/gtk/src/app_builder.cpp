/*
 * Collects the app's parts and turns them into an App in build(). The order there matters: links
 * are handed over first, so a later start ends before it opens a display; the opener's grant joins
 * the permission table before App::create takes the configuration; the hooks and plugins move into
 * the app before any set-up runs. Links reach the app through a task on the main loop, and clicks
 * through a script added to the page scripts.
 */
#include "qv/webview/gtk/app_builder.hpp"

#include <algorithm>
#include <utility>

#include "qv/webview/deep_links.hpp"

namespace qv::webview::gtk {
namespace {

// A click with the primary button, not handled by the page, without Command or Option, on a link
// that targets a new window or holds Control or Shift: the address goes to the opener.
constexpr const char* kOpenerScript = R"JS(
document.addEventListener('click', (event) => {
  if (event.button !== 0 || event.defaultPrevented || event.metaKey || event.altKey) return;
  const link = event.target instanceof Element ? event.target.closest('a, area') : null;
  if (!link || !link.href) return;
  if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
  let url;
  try { url = new URL(link.href); } catch (e) { return; }
  if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
  event.preventDefault();
  fetch('ipc://localhost/opener:open_url', {method: 'POST', body: JSON.stringify({url: url.href})})
    .catch(() => {});
});
)JS";

// The length check comes first so that the index is in range. For the scheme "vpnapp", "VPNAPP:x"
// matches, with ':' at index 6, while "vpnapps:x" has 's' there and does not.
bool starts_with_scheme(std::string_view argument, std::string_view scheme) {
  if (argument.size() <= scheme.size() || argument[scheme.size()] != ':') return false;
  return std::ranges::equal(argument.substr(0, scheme.size()), scheme, [](char a, char b) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

std::vector<std::string> links_of_scheme(std::string_view scheme,
                                         const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (const auto& argument : arguments) {
    if (starts_with_scheme(argument, scheme)) links.push_back(argument);
  }
  return links;
}

AppBuilder& AppBuilder::deep_links(std::string scheme, std::vector<std::string> arguments,
                                   std::filesystem::path socket) {
  // A second call replaces these settings, whereas plugin() adds to its list.
  deep_links_ = DeepLinkSettings{std::move(scheme), std::move(arguments), std::move(socket)};
  return *this;
}

AppBuilder& AppBuilder::opener(OpenUrl open) {
  open_url_ = std::move(open);
  return *this;
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

// Call it once per builder: the handler, hooks and plugins are moved out into the app.
Result<AppBuilder::Built, std::string> AppBuilder::build(ShellConfig config) {
  std::unique_ptr<DeepLinks> listener;
  std::vector<std::string> launch_links;
  if (deep_links_) {
    launch_links = links_of_scheme(deep_links_->scheme, deep_links_->arguments);
    auto socket = deep_links_->socket;
    if (socket.empty()) {
      auto path = deep_link_socket_path();
      if (!path) return unexpected("deep links: " + path.error());
      socket = std::move(*path);
    }
    // Links arrive on the listener's thread; the app takes them on the main thread.
    auto started = DeepLinks::start(socket, launch_links, [](std::vector<std::string> links) {
      App::post_to_main([links = std::move(links)]() mutable {
        // The listener starts before the App exists, so the app is looked up when the task runs,
        // not when the links arrive.
        if (auto* app = App::instance_) app->links_arrived(std::move(links));
      });
    });
    if (!started) return unexpected("deep links: " + started.error());
    if (std::holds_alternative<DeepLinks::Forwarded>(*started)) return Built(AlreadyRunning{});
    listener = std::move(std::get<std::unique_ptr<DeepLinks>>(*started));
  }
  if (open_url_) {
    // The click script's command: the app's own pages in any of its windows may hand an address
    // to the opener, which opens only web, mail and phone addresses.
    Grant grant{.windows = {}, .context = ExecutionContext::local};
    // Grants the command to the label of each configured window, so a window definition must be in
    // the configuration by now to be covered.
    for (const auto& window : config.windows) grant.windows.push_back(window.label);
    // try_emplace leaves an entry that the configuration already has for this command as it is.
    config.acl.allowed.try_emplace("opener:open_url", std::vector<Grant>{std::move(grant)});
  }
  auto created = App::create(std::move(config), std::move(handler_));
  if (!created) return unexpected(created.error());
  auto& app = **created;
  // Until here the local variable owns the listener, so a failed create destroys it on return.
  app.deep_links_ = std::move(listener);
  app.launch_links_ = std::move(launch_links);
  if (open_url_) {
    app.open_url_ = std::move(open_url_);
    app.page_scripts_.emplace_back(kOpenerScript);
  }
  app.setup_ = std::move(setup_);
  app.plugins_ = std::move(plugins_);
  // The plugins are already in the app, so a set-up that calls exit() reaches the hooks of all of
  // them, including those not yet set up.
  for (auto& plugin : app.plugins_) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(app); !done) {
      // Returning destroys `created`, and with it the app and any windows that earlier set-ups
      // made.
      return unexpected("plugin " + plugin.name + ": " + done.error());
    }
  }
  return Built(std::move(*created));
}

}  // namespace qv::webview::gtk
