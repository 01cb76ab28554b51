#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/desktop_session/screen_ring.hpp"
#include "qv/world/command.hpp"
#include "qv/world/conversation.hpp"
#include "qv/world/world_user.hpp"

// A desktop session of one user for whole-app tests: an X server (Xvfb), the user's session
// bus with the Secret Service (gnome-keyring, the login keyring unlocked), XDG folders in the
// user's home, a recording browser that is the user's default for http, https, mailto and tel
// (each address it is handed is appended to a file the test reads) and, when an app executable
// is given, that app's desktop entry as the handler of "vpnapp" links. The user's programs run
// with the session's environment; the session's daemons are stopped when it is destroyed.
//
// The test process needs root: the daemons run as the user, and the session bus also admits
// root, so the test's own bus peers (a StatusNotifierWatcher, a notification server) can live
// on it.
namespace qv::desktop_session {

struct SessionOptions {
  // The user: the session's daemons and programs run as it; its home holds the XDG folders.
  // With the test process's own uid, nothing changes user.
  world::WorldUser user;
  // A folder of the session's own (made when absent): bus configuration, logs, runtime folder.
  std::filesystem::path folder;
  // Programs started through app_command run in this network namespace (empty: the test's).
  std::string network_namespace;
  // When set, the user's programs see this folder at /run/quorvel, where the desktop app
  // finds the system VPN service's socket.
  std::filesystem::path service_socket_folder;
  // When set, a desktop entry "com.bransk.quorvel.direct.desktop" that runs it with the link
  // (`Exec=<app> %u`) is the user's handler of "x-scheme-handler/vpnapp".
  std::filesystem::path app_executable;
  int screen_width = 1280;
  int screen_height = 800;
  // gnome-keyring's Secret Service on the bus.
  bool keyring = true;
  // An accessibility bus (at-spi-bus-launcher) beside the session bus, which the user's
  // programs join (no NO_AT_BRIDGE): accessible_text() reads their windows as a screen reader.
  bool accessibility = false;
};

class DesktopSession {
 public:
  // Starts the X server, the bus and the keyring, and writes the user's folders and handler
  // entries; a description of the first step that failed otherwise.
  static world::Result<std::unique_ptr<DesktopSession>> start(SessionOptions options);
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession();

  const SessionOptions& options() const { return options_; }
  // ":N" of the X server.
  const std::string& display() const { return display_; }
  // "unix:path=..." of the user's session bus.
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& runtime_folder() const { return runtime_; }
  std::filesystem::path config_home() const;
  std::filesystem::path data_home() const;

  // The session's variables ("NAME=value"): DISPLAY, DBUS_SESSION_BUS_ADDRESS,
  // XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, and NO_AT_BRIDGE unless
  // the session has an accessibility bus.
  std::vector<std::string> environment() const;
  // The user with the session's variables in its environment, whose programs see the user's
  // passwd entry and the service's socket folder (a mount namespace of their own).
  world::WorldUser session_user() const;

  // argv as session_user() runs it, in the session's network namespace (as the app must run).
  std::vector<std::string> app_command(const std::vector<std::string>& argv) const;

  // Starts argv through app_command, its output in `log_name` under the session's folder.
  world::Result<std::unique_ptr<world::Process>> start_program(const std::vector<std::string>& argv,
                                                               std::string_view log_name) const;
  // The same, driven over standard input and output.
  world::Result<std::unique_ptr<world::Conversation>> start_conversation(
      const std::vector<std::string>& argv, std::string_view log_name) const;
  // Runs argv through app_command and waits for it.
  world::Result<world::Output> run(const std::vector<std::string>& argv) const;

  // The file where the recording browser appends each address it is handed, one a line.
  const std::filesystem::path& opened_record() const { return opened_record_; }
  // The addresses the recording browser was handed, in order.
  std::vector<std::string> opened_urls() const;
  // Waits until an address that `match` accepts was handed to the browser (true), or `bound`
  // passes (false).
  bool wait_for_opened(const std::function<bool(std::string_view)>& match,
                       std::chrono::milliseconds bound) const;

  // With an accessibility bus: the name and text of every accessible object of the user's
  // programs, a line each, as a screen reader reads them now; an error when the bus does not
  // answer.
  world::Result<std::vector<std::string>> accessible_text() const;
  // Waits until `match` accepts a line of accessible_text() (true), or `bound` passes.
  bool wait_for_accessible_text(const std::function<bool(std::string_view)>& match,
                                std::chrono::milliseconds bound) const;
  // With an accessibility bus: the screen centre of each showing push button named `name`, as
  // a screen reader places it; an error when the bus does not answer.
  world::Result<std::vector<Point>> accessible_buttons(std::string_view name) const;

  // Locks the login keyring, as a screen lock does. A program's next write to it asks the
  // Secret Service's prompter for the user's password; the session has none, so the unlock is
  // refused as when the user cancels the prompt.
  world::Result<void> lock_keyring() const;
  // Unlocks it with the session's password, as the user does at the prompt.
  world::Result<void> unlock_keyring() const;

  // What the session's daemons logged, for failure messages.
  std::string logs() const;

 private:
  explicit DesktopSession(SessionOptions options);

  world::Result<void> prepare_folders();
  world::Result<void> start_x_server();
  world::Result<void> start_bus();
  world::Result<void> start_keyring();
  world::Result<void> start_accessibility_bus();
  world::Result<void> write_handlers();
  // argv as session_user() runs it (with the test's own uid: only the environment).
  std::vector<std::string> user_command(const std::vector<std::string>& argv) const;

  SessionOptions options_;
  std::filesystem::path runtime_;
  std::filesystem::path opened_record_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<world::Process> x_server_;
  std::unique_ptr<world::Process> bus_;
  std::unique_ptr<world::Process> accessibility_bus_;
  pid_t keyring_pid_ = -1;
};

}  // namespace qv::desktop_session
