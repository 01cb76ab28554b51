/*
 * Looks up the desktop's https handler through GIO and launches it with no address, logging when
 * none is set or the launch fails.
 */
#include "browser.hpp"

#include <gio/gio.h>

#include "qv/base/log.hpp"

namespace qv::native_browser_protection {

void start_default_browser() {
  constexpr std::string_view kLog = "qv_desk::safari";
  GAppInfo* browser = g_app_info_get_default_for_uri_scheme("https");
  if (browser == nullptr) {
    base::log::warn(kLog, "no default web browser");
    return;
  }
  GError* error = nullptr;
  if (!g_app_info_launch(browser, nullptr, nullptr, &error)) {
    base::log::warn(kLog, "starting the web browser: {}", error ? error->message : "failed");
    if (error) g_error_free(error);
  }
  // The lookup hands over a reference, so it is released here after either launch outcome.
  g_object_unref(browser);
}

}  // namespace qv::native_browser_protection
