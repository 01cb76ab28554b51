#pragma once

// What the main window's web view may show: the app's own pages, inline documents and https
// pages in frames; anything else is refused, and a main page other than the app's goes back to
// the app (https addresses open in the user's browser instead).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qv/webview/gtk/window.hpp"
#include "qv/webview/window_definition.hpp"

namespace qv::desktop_shell {

enum class UrlClass { App, Inline, Web, Other };

// App: qv://localhost (the shell's embedded front-end); Inline: about:blank and about:srcdoc;
// Web: any other https address; Other: everything else.
UrlClass classify_url(std::string_view url);

// The theme the window is painted in at creation: "light" (white space around it ignored) in
// <data folder>/window-theme selects the light background; anything else, or no readable
// file, the dark one.
enum class Theme { Light, Dark };
Theme saved_theme(const std::optional<std::filesystem::path>& data_folder);
webview::gtk::Color theme_background(Theme theme);

// The window's size on a work area: each side at most 92 % of the work area's (a NaN keeps the
// window's own value).
webview::Size clamped_size(webview::Size window, webview::Size work_area);

// The page policy of one window. `open_in_browser` hands an address to the user's browser;
// `navigate_back` returns the web view to an address. The app page is the first app address
// the main frame started to load.
class PagePolicy {
 public:
  using OpenInBrowser = std::function<void(std::string_view url)>;
  explicit PagePolicy(OpenInBrowser open_in_browser) : open_(std::move(open_in_browser)) {}

  bool allows_navigation(std::string_view url) const;
  void new_window(std::string_view url) const;
  // The main frame started loading `url`: the address to go back to, when it must.
  std::optional<std::string> page_load_started(std::string_view url);

  const std::optional<std::string>& app_page() const { return app_page_; }

 private:
  OpenInBrowser open_;
  std::optional<std::string> app_page_;
};

}  // namespace qv::desktop_shell
