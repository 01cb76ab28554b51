#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop_app_world.hpp"
#include "qv/browser/test_browser.hpp"

// The whole desktop app with real browsers: the user's default browser hands every address the
// desktop gives it to a headless Chromium of the user's, whose pages the test drives; a phone's
// Chromium runs as another user of the machine. Links of the app's scheme reach the app the way
// the desktop hands them on: xdg-open and the app's desktop entry.
namespace qv::e2e {

class DesktopBrowserWorld : public DesktopAppWorld {
 protected:
  static constexpr uid_t kPhoneUserId = 4243;

  void TearDown() override;

  // Starts the user's headless Chromium behind the default browser (a fatal failure when it
  // cannot start).
  void start_default_browser();
  // Starts the phone's Chromium (a fatal failure when it cannot start).
  void start_phone();

  // Hands `link` to the desktop as the user (xdg-open) and waits until the opener has ended;
  // the opener's exit status (-1 when it could not run).
  int xdg_open(std::string_view link) const;
  // Starts the desktop's opener with `link` in the background as the app's own process (its
  // log is the app's): a cold start by a link.
  void start_by_link(std::string_view link);

  // What a QR image (SVG text) encodes, read as a camera reads it: drawn (rsvg-convert), then
  // decoded (zbarimg); "" and a test failure when nothing is read.
  std::string scan_qr(std::string_view svg) const;

  // Calls sign_in from the page, which opens the website's sign-in page in the default browser;
  // signs in there with `email` and `password` and gives the app link the page hands back (""
  // and a test failure otherwise).
  std::string sign_in_on_website(std::string_view email, std::string_view password);

  // The sign-in token kept in the user's keychain ("" when none).
  std::string kept_token() const;
  // The app's answer to account_profile: the signed-in user or null.
  Json profile();
  // Waits until the app's log has `text` at least `count` times.
  bool wait_for_log_count(std::string_view text, std::size_t count,
                          std::chrono::seconds bound) const;

  std::unique_ptr<browser::TestBrowser> browser_;
  std::unique_ptr<browser::TestBrowser> phone_;
};

}  // namespace qv::e2e
