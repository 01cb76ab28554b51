#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/world/command.hpp"
#include "qv/world/conversation.hpp"
#include "qv/world/world.hpp"
#include "qv/world/world_user.hpp"

// A test browser: Debian's chromium, headless, driven by playwright-core (testing/browser's
// driver.mjs under Node.js) in a world's namespace as a world user, with that user's home as
// its HOME and an NSS database there trusting the given CAs. Links and redirects to schemes
// other than http(s) (vpnapp://...) are recorded, never followed. It may run an unpacked web
// extension whose native messaging hosts are installed in its profile.
namespace qv::browser {

using world::Result;

// The page after a step.
struct PageState {
  std::string url;
  std::string title;
  std::string text;  // the body's visible text
  // Every URL of another scheme the browser was sent to so far, oldest first.
  std::vector<std::string> external;
};

// A native messaging host: Chromium starts `command` (a program and its first arguments, to which
// Chromium adds the extension's origin) when the extension sends a message to `name`.
struct NativeHost {
  std::string name;  // lower-case letters, digits, "_" and "."
  std::vector<std::string> command;
};

class TestBrowser {
 public:
  struct Options {
    const world::Namespace* place = nullptr;         // where the browser runs
    world::WorldUser user;                           // as whom; its home is the browser's HOME
    std::vector<std::filesystem::path> trusted_cas;  // PEM files, trusted for servers
    std::chrono::milliseconds step_timeout = std::chrono::seconds(30);
    // A profile folder the browser keeps (the user must be able to write it); empty: a
    // temporary profile.
    std::filesystem::path profile;
    std::vector<std::string> chromium_switches;  // added to the browser's command line
    // A file of addresses, one a line: the browser opens each line appended to it, as a
    // default browser opens what the desktop hands it (empty: none).
    std::filesystem::path follow;
    // The program that starts Chromium with Chromium's own arguments (a launcher such as the
    // product's qv-browser); empty: Chromium itself.
    std::filesystem::path launcher;
    // An unpacked web extension that runs in the browser (needs `profile`), and the native
    // hosts it may talk to, installed in the profile's "NativeMessagingHosts" folder.
    std::filesystem::path extension;
    std::vector<NativeHost> native_hosts;
  };

  // Makes the NSS database and starts the browser; returns once it runs.
  static Result<std::unique_ptr<TestBrowser>> start(Options options);

  TestBrowser(const TestBrowser&) = delete;
  TestBrowser& operator=(const TestBrowser&) = delete;
  ~TestBrowser();

  // Each step fails with the driver's message (and the page it left) when it did not work.
  Result<PageState> open(std::string_view url);
  // `target`: "text=<exact text>" or a CSS selector; the first match is clicked.
  Result<PageState> click(std::string_view target);
  Result<PageState> fill(std::string_view selector, std::string_view value);
  // Waits until the page shows `text`.
  Result<PageState> wait_for_text(std::string_view text);
  Result<PageState> state();
  // Sends `message` (JSON text) from the extension to its native host and gives the host's
  // reply as JSON text.
  Result<std::string> native_message(std::string_view message);

 private:
  TestBrowser(std::unique_ptr<world::Conversation> driver, std::chrono::milliseconds step_timeout)
      : driver_(std::move(driver)), step_timeout_(step_timeout) {}

  Result<PageState> ask(const std::string& command);
  // The driver's answer line to `command`.
  Result<std::string> answer_to(const std::string& command);

  std::unique_ptr<world::Conversation> driver_;
  std::chrono::milliseconds step_timeout_;
  std::size_t next_line_ = 0;
};

// The id Chromium gives the unpacked extension in `folder`, derived from its manifest's "key".
Result<std::string> extension_id(const std::filesystem::path& folder);

// Installs `host` for the extension `extension_id` in `profile`/NativeMessagingHosts: a wrapper
// script that runs the host's command, and the manifest naming it; owned by `uid` and `gid`.
Result<void> install_native_host(const std::filesystem::path& profile, const NativeHost& host,
                                 std::string_view extension_id, uid_t uid, gid_t gid);

// Makes an NSS database (empty password) in `home`/.pki/nssdb that trusts each CA for servers,
// owned by `uid` and `gid`, as Chromium on Linux reads it.
Result<void> make_nss_database(const std::filesystem::path& home,
                               const std::vector<std::filesystem::path>& trusted_cas, uid_t uid,
                               gid_t gid);

}  // namespace qv::browser
