/*
 * Decides what the window's web view may load and what goes to the browser, and supplies the look
 * and size of a new window. classify_url sorts each URL, and PagePolicy acts on the class:
 * navigation refuses just the Other class, while page_load_started remembers the first app page
 * and hands it back when something else starts to replace it. The remembered page is the one state
 * kept between calls.
 */
#include "qv/desktop_shell/page_policy.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include "qv/base/log.hpp"

namespace qv::desktop_shell {
namespace {

constexpr std::string_view kPolicyLog = "qv_desktop::window";

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The scheme before ":", lower-cased; none when the text has no valid scheme.
std::optional<std::string> scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = url.substr(0, colon);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return lower(scheme);
}

// The authority after "scheme://", up to the path, query or fragment; none without "//".
std::optional<std::string_view> authority_of(std::string_view url, std::size_t scheme_length) {
  auto rest = url.substr(scheme_length + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // Without a delimiter the search gives npos and substr takes the whole rest, so "//localhost"
  // and "//localhost?x" both give "localhost".
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

UrlClass classify_url(std::string_view url) {
  const auto scheme = scheme_of(url);
  if (!scheme) return UrlClass::Other;
  if (*scheme == "about") {
    // Six is the length of "about:". A query or fragment is cut off, so "about:blank#x" still
    // compares as "blank".
    const auto path = url.substr(6).substr(0, url.substr(6).find_first_of("?#"));
    return path == "blank" || path == "srcdoc" ? UrlClass::Inline : UrlClass::Other;
  }
  const auto authority = authority_of(url, scheme->size());
  if (*scheme == "qv") {
    return authority && lower(*authority) == "localhost" ? UrlClass::App : UrlClass::Other;
  }
  if (*scheme == "https" && authority && !authority->empty()) return UrlClass::Web;
  return UrlClass::Other;
}

Theme saved_theme(const std::optional<std::filesystem::path>& data_folder) {
  if (!data_folder) return Theme::Dark;
  std::ifstream file(*data_folder / "window-theme", std::ios::binary);
  if (!file) return Theme::Dark;
  std::ostringstream content;
  content << file.rdbuf();
  // Trimming lets a file that ends in a newline match. Anything but "light", including a missing
  // or empty file, means dark.
  return trimmed(content.str()) == "light" ? Theme::Light : Theme::Dark;
}

webview::gtk::Color theme_background(Theme theme) {
  if (theme == Theme::Light) return {0xF5 / 255.0, 0xF7 / 255.0, 0xFA / 255.0, 1.0};
  return {0x0B / 255.0, 0x14 / 255.0, 0x26 / 255.0, 1.0};
}

webview::Size clamped_size(webview::Size window, webview::Size work_area) {
  const auto side = [](double own, double area) {
    // Each side is limited separately: in an area 1000 wide, 1200 becomes 920 and 800 stays. The
    // proportions may therefore change.
    const double limit = 0.92 * area;
    return limit < own ? limit : own;  // a NaN compares false and keeps the window's value
  };
  return {side(window.width, work_area.width), side(window.height, work_area.height)};
}

bool PagePolicy::allows_navigation(std::string_view url) const {
  switch (classify_url(url)) {
    case UrlClass::App:
    case UrlClass::Inline:
      return true;
    // The URL alone does not tell a frame from the window's own page, so https passes here.
    // page_load_started catches the case where it would replace the app.
    case UrlClass::Web:
      base::log::debug(kPolicyLog, "a frame loads {}", url);
      return true;
    case UrlClass::Other:
      break;
  }
  return false;
}

void PagePolicy::new_window(std::string_view url) const {
  if (scheme_of(url) == "https") open_(url);
}

std::optional<std::string> PagePolicy::page_load_started(std::string_view url) {
  if (classify_url(url) == UrlClass::App) {
    // Later app pages do not change it, so the way back leads to the first one loaded.
    if (!app_page_) app_page_ = std::string(url);
    return std::nullopt;
  }
  if (!app_page_) return std::nullopt;
  base::log::warn(kPolicyLog, "the window's page was being replaced by {}: back to the app", url);
  // An https page is still opened in the browser, so the user gets to it although the window
  // returns to the app.
  if (scheme_of(url) == "https") open_(url);
  return app_page_;
}

}  // namespace qv::desktop_shell
