/*
 * Starts a private X server and session bus and, when asked for, a login keyring and an
 * accessibility bus, then runs programs inside that desktop as the session's user. The stages run
 * in a fixed order because later ones use what earlier ones leave: the bus socket goes into
 * runtime_, and environment() passes display_ and bus_address_ to the programs started afterwards.
 * Commands go through user_command(), and a test's own programs also through app_command(), which
 * can add a network namespace. Readiness is found by polling with a time bound, never by a fixed
 * sleep. What the desktop did is read back from files: URLs that were opened from a record file,
 * and failures from the servers' logs.
 */
#include "qv/desktop_session/desktop_session.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "bus_connection.hpp"
#include "qv/desktop_session/x_display.hpp"

namespace qv::desktop_session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session bus that admits its user and root (the test's own peers); everything else as a
// session bus has it.
constexpr std::string_view kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="{}"/>
    <allow user="root"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The two fields take the recording program and the path of the record file, which becomes its
// first argument. The %u is not a format field: it stays in the entry, and the desktop replaces it
// with the URL being opened.
constexpr std::string_view kBrowserEntry = R"([Desktop Entry]
Type=Application
Name=Recording browser
Exec={} {} %u
Terminal=false
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;
NoDisplay=true
)";

// Written only when the session has an app executable. It makes that program the handler of vpnapp
// links, with the link as its argument.
constexpr std::string_view kAppEntry = R"([Desktop Entry]
Type=Application
Name=Quorvel VPN
Exec={} %u
Terminal=false
MimeType=x-scheme-handler/vpnapp;
NoDisplay=true
)";

// The names serve twice, as file names in the applications folder and as the values in
// mimeapps.list. The desktop finds a handler by that name, so both places must use the same
// constant.
constexpr std::string_view kBrowserEntryName = "qv-recording-browser.desktop";
constexpr std::string_view kAppEntryName = "com.bransk.quorvel.direct.desktop";

world::Result<void> write_file(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
  // Closing flushes what is still buffered, so a full disk shows in the stream state tested next.
  // A file that could not be opened is caught by the same test.
  file.close();
  if (!file) return qv::unexpected(fmt::format("writing {} failed", path.native()));
  return {};
}

// A missing or unreadable file gives an empty string and no error, which suits logs that may not
// exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// LeakSanitizer's options with their suppressions file replaced by `copy`.
std::string with_suppressions(std::string_view options, const fs::path& copy) {
  std::string out;
  for (std::string_view rest = options; !rest.empty();) {
    // Options are separated by colons. Without a further colon find() gives npos, and substr()
    // then takes the whole rest as the last token.
    const auto token = rest.substr(0, rest.find(':'));
    // The extra 1 drops the colon as well. The last token has none, so min() keeps the cut inside
    // the view: for "a=1:suppressions=/x" the first round removes 4 characters, and the second
    // removes 15, not 16.
    rest.remove_prefix(std::min(rest.size(), token.size() + 1));
    if (!out.empty()) out += ':';
    out +=
        token.starts_with("suppressions=") ? "suppressions=" + copy.native() : std::string(token);
  }
  return out;
}

// Gives the file named by the first suppressions option, or none when the options name no file. It
// splits the text just as with_suppressions does, so both agree on what counts as an option.
std::optional<fs::path> suppressions_of(std::string_view options) {
  for (std::string_view rest = options; !rest.empty();) {
    const auto token = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), token.size() + 1));
    // 13 is the length of "suppressions=", so what remains is the bare path.
    if (token.starts_with("suppressions=")) return fs::path(token.substr(13));
  }
  return std::nullopt;
}

world::Result<void> give_to(const fs::path& path, uid_t uid, gid_t gid) {
  // lchown changes a symbolic link itself, not what it points to, so a link inside the home folder
  // cannot hand over a file outside it.
  if (::lchown(path.c_str(), uid, gid) != 0) {
    return qv::unexpected(fmt::format("chown {}: {}", path.native(), std::strerror(errno)));
  }
  return {};
}

// Hands the folder and everything under it to the user.
world::Result<void> give_tree_to(const fs::path& root, uid_t uid, gid_t gid) {
  // The iterator below starts with the entries inside the root, so the root needs its own call.
  if (auto given = give_to(root, uid, gid); !given) return given;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (auto given = give_to(it->path(), uid, gid); !given) return given;
  }
  // The iterator reports through the error code instead of throwing: an error ends the loop early
  // and is told apart here from a finished walk.
  if (error) return qv::unexpected(fmt::format("{}: {}", root.native(), error.message()));
  return {};
}

// Tests the condition before the clock, so it is evaluated at least once even with a bound of
// zero. The wait can exceed the bound by one evaluation and one pause, which matters when the
// condition itself makes a bus call.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pid of the bus peer that owns `name`, or -1.
pid_t name_owner_pid(const std::string& address, const char* name) {
  GDBusConnection* bus = connect_bus(address);
  // While a bus is still starting it refuses connections. Callers that poll take -1 as "not yet"
  // and ask again, each time over a new connection.
  if (bus == nullptr) return -1;
  GError* error = nullptr;
  pid_t pid = -1;
  // The question goes to the bus daemon itself, which knows the process behind each name. Asked
  // about "org.freedesktop.DBus" it answers with its own pid, so a positive result also proves
  // that the bus is serving.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply != nullptr) {
    guint32 value = 0;
    g_variant_get(reply, "(u)", &value);
    pid = static_cast<pid_t>(value);
    g_variant_unref(reply);
  }
  // A name without an owner is an error reply: there is no value to read, pid stays -1, and only
  // the error has to be freed.
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return pid;
}

void end_foreign_process(pid_t pid) {
  // kill() gives 0 and negative numbers a wider meaning: 0 signals the caller's whole process
  // group and -1 every process it may signal. The -1 of a failed lookup must therefore stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Not our child (it daemonised): wait until it is gone, then make sure.
  if (!wait_until([&] { return ::kill(pid, 0) != 0; }, 5s)) ::kill(pid, SIGKILL);
}

// The login keyring's password, and its object on the Secret Service.
constexpr std::string_view kKeyringPassword = "session password";
constexpr const char* kLoginKeyring = "/org/freedesktop/secrets/collection/login";

// Calls to the session's Secret Service over one connection of the test's own.
class SecretsCall {
 public:
  // A failed connection leaves bus_ null. The constructor cannot report that, so the first call
  // returns it as an error.
  explicit SecretsCall(const std::string& address) : bus_(connect_bus(address)) {}
  ~SecretsCall() {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  // The destructor closes the connection and drops its one reference; a copy would do so a second
  // time.
  SecretsCall(const SecretsCall&) = delete;
  SecretsCall& operator=(const SecretsCall&) = delete;

  // Calls `method` of `interface` on the service's object with `arguments` (consumed).
  world::Result<void> call(const char* interface, const char* method, GVariant* arguments) {
    // No reply type is asked for, so whatever the method returns is accepted and then released.
    auto reply = answer(interface, method, arguments, nullptr);
    if (!reply) return qv::unexpected(reply.error());
    g_variant_unref(*reply);
    return {};
  }

  // A session whose secrets travel unencrypted; its object path.
  world::Result<std::string> open_plain_session() {
    auto reply =
        answer("org.freedesktop.Secret.Service", "OpenSession",
               g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
    if (!reply) return qv::unexpected(reply.error());
    GVariant* output = nullptr;
    const char* path = nullptr;
    // "v" hands out a new reference that must be released, while "&o" only points into the reply.
    // The path is therefore copied into a string before the reply is freed.
    g_variant_get(*reply, "(v&o)", &output, &path);
    std::string session = path;
    g_variant_unref(output);
    g_variant_unref(*reply);
    return session;
  }

 private:
  // On success the caller owns the reply and must unref it. A null type skips the check of the
  // reply's signature; otherwise a mismatch comes back as an error.
  world::Result<GVariant*> answer(const char* interface, const char* method, GVariant* arguments,
                                  const GVariantType* type) {
    if (bus_ == nullptr) {
      // The arguments arrive as a floating reference that the bus call would have consumed.
      // Without a call they are sunk and released here, so that they count as consumed on this
      // path too.
      g_variant_unref(g_variant_ref_sink(arguments));
      return qv::unexpected(std::string("cannot connect to the session bus"));
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method, arguments,
        type, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
      std::string text = fmt::format("{}.{}: {}", interface, method, error->message);
      g_error_free(error);
      return qv::unexpected(std::move(text));
    }
    return reply;
  }

  GDBusConnection* bus_;
};

// Whether the X server with `pid` holds display `number`: the server writes its pid into the
// display's lock file.
bool holds_display(int number, pid_t pid) {
  // Display 300 has the lock file /tmp/.X300-lock. The pid in it is padded with spaces, which the
  // stream extraction skips; a missing file or one without a number yet counts as not held.
  std::ifstream lock(fmt::format("/tmp/.X{}-lock", number));
  long holder = 0;
  return static_cast<bool>(lock >> holder) && holder == pid;
}

}  // namespace

DesktopSession::DesktopSession(SessionOptions options) : options_(std::move(options)) {}

// Runs the stages in order and stops at the first that fails. Returning early destroys the
// half-built session, so the destructor has to cope with stages that never ran.
world::Result<std::unique_ptr<DesktopSession>> DesktopSession::start(SessionOptions options) {
  std::unique_ptr<DesktopSession> session(new DesktopSession(std::move(options)));
  if (auto done = session->prepare_folders(); !done) return qv::unexpected(done.error());
  if (auto done = session->start_x_server(); !done) return qv::unexpected(done.error());
  if (auto done = session->start_bus(); !done) return qv::unexpected(done.error());
  if (auto done = session->write_handlers(); !done) return qv::unexpected(done.error());
  // The keyring and the accessibility bus are both recognised by the name they own on the session
  // bus, so they can only start once start_bus() has succeeded.
  if (session->options_.keyring) {
    if (auto done = session->start_keyring(); !done) return qv::unexpected(done.error());
  }
  if (session->options_.accessibility) {
    if (auto done = session->start_accessibility_bus(); !done) {
      return qv::unexpected(done.error());
    }
  }
  return session;
}

// Ends things in the reverse order of their need: the keyring and the accessibility bus are
// clients of the session bus, so they go before it, and the X server goes last. The keyring daemon
// has detached itself, so no process object stands for it and it is ended by its pid.
DesktopSession::~DesktopSession() {
  end_foreign_process(keyring_pid_);
  accessibility_bus_.reset();
  bus_.reset();
  x_server_.reset();
}

// environment() exports this same path as XDG_CONFIG_HOME, so the mimeapps.list that
// write_handlers() puts here is the one the session's programs read.
fs::path DesktopSession::config_home() const {
  return options_.user.home / ".config";
}

fs::path DesktopSession::data_home() const {
  return options_.user.home / ".local" / "share";
}

world::Result<void> DesktopSession::prepare_folders() {
  const auto& user = options_.user;
  std::error_code error;
  fs::create_directories(options_.folder, error);
  // The user reads its bus configuration here and writes its logs through our descriptors.
  fs::permissions(options_.folder,
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, error);
  // The runtime folder holds the bus socket and the record of opened URLs. Both paths are fixed
  // here, before start_bus(), write_handlers() and environment() use them.
  runtime_ = options_.folder / fmt::format("runtime-{}", user.uid);
  opened_record_ = runtime_ / "opened-urls";
  for (const auto& folder :
       {runtime_, config_home(), data_home() / "applications", user.home / ".cache"}) {
    fs::create_directories(folder, error);
    if (error) return qv::unexpected(fmt::format("{}: {}", folder.native(), error.message()));
  }
  // Runtime folders are expected to be open to their owner alone; libraries that use
  // XDG_RUNTIME_DIR may complain about or refuse wider permissions.
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace, error);
  // The record is created empty before the runtime folder is handed over below, so it belongs to
  // the user whose recording program is given its path.
  if (auto made = write_file(opened_record_, ""); !made) return made;
  // A bind mount needs an existing target, and session_user() mounts the service's folder over
  // this one.
  if (!options_.service_socket_folder.empty()) {
    fs::create_directories("/run/quorvel", error);
    if (error) return qv::unexpected(fmt::format("/run/quorvel: {}", error.message()));
  }
  // The user's account as the machine's databases would list it: the bus daemon and the
  // desktop's libraries look the user up.
  if (auto written = write_file(
          options_.folder / "passwd",
          read_file("/etc/passwd") + fmt::format("user{0}:x:{0}:{1}:Session user:{2}:/bin/sh\n",
                                                 user.uid, user.gid, user.home.native()));
      !written) {
    return written;
  }
  if (auto written =
          write_file(options_.folder / "group",
                     read_file("/etc/group") + fmt::format("user{0}:x:{1}:\n", user.uid, user.gid));
      !written) {
    return written;
  }
  // These copies are mounted over the system's files for programs that run as the user, so
  // everyone must be able to read them.
  for (const char* name : {"passwd", "group"}) {
    fs::permissions(options_.folder / name,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    error);
  }
  // An instrumented build's programs, started as the user, read a copy of the leak
  // suppressions: the original may sit in a folder the user cannot enter.
  if (const char* leaks = std::getenv("LSAN_OPTIONS")) {
    // The copy exists only when the options name a suppressions file. with_suppressions() likewise
    // rewrites only such an option, so environment() never points at a copy that was not made.
    if (const auto suppressions = suppressions_of(leaks)) {
      if (auto written = write_file(options_.folder / "lsan.supp", read_file(*suppressions));
          !written) {
        return written;
      }
      fs::permissions(options_.folder / "lsan.supp",
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read,
                      error);
    }
  }
  // Ownership changes last, after the folders and the record exist. Files written into the home
  // later, as in write_handlers(), must be handed over one by one.
  if (auto given = give_tree_to(runtime_, user.uid, user.gid); !given) return given;
  return give_tree_to(user.home, user.uid, user.gid);
}

world::Result<void> DesktopSession::start_x_server() {
  // A display number no other server holds: xvfb-run and the developers' servers count from
  // 99, so start elsewhere, spread by pid.
  const int first = 300 + static_cast<int>(::getpid() % 200) * 3;
  // Tries 40 numbers in a row. With pid 12345 the remainder is 145, so the first is 300 + 145 * 3
  // = 735 and the last 774. The starting point lies between 300 and 897.
  for (int number = first; number < first + 40; ++number) {
    // Only a shortcut that saves starting a server in vain: another server can still take the
    // number after this test, which the check of the lock file's pid below settles.
    if (fs::exists(fmt::format("/tmp/.X{}-lock", number))) continue;
    const auto name = fmt::format(":{}", number);
    auto started = world::Process::spawn(
        {"Xvfb", name, "-screen", "0",
         fmt::format("{}x{}x24", options_.screen_width, options_.screen_height), "-nolisten", "tcp",
         "-noreset", "-br"},
        options_.folder / "xvfb.log");
    if (!started) return qv::unexpected(started.error());
    auto server = std::move(*started);
    // Two sessions that start at once may both find a number free. The one whose server lost
    // the race must not take the winner's display for its own: it answers connections before
    // the losing server has ended, so only the lock file tells which server holds it.
    const auto ours = [&] {
      return server->running() && holds_display(number, server->pid()) &&
             XDisplay::open(name).has_value();
    };
    // The wait also ends when the server exits, so a lost race costs a moment and not the full 20
    // seconds. For the same reason a true result is not yet success, and ours() is asked again.
    const bool up = wait_until([&] { return !server->running() || ours(); }, 20s);
    if (up && ours()) {
      display_ = name;
      x_server_ = std::move(server);
      return {};
    }
    server->stop();  // another server took the number first: try the next one
  }
  return qv::unexpected(
      fmt::format("no X server started:\n{}", read_file(options_.folder / "xvfb.log")));
}

world::Result<void> DesktopSession::start_bus() {
  const auto socket = runtime_ / "bus";
  const auto config = options_.folder / "session-bus.conf";
  if (auto written =
          write_file(config, fmt::format(kBusConfig, socket.native(), options_.user.uid));
      !written) {
    return written;
  }
  // The daemon runs as the session's user while the file belongs to the caller, so it must be
  // readable by others.
  fs::permissions(config, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto started =
      world::Process::spawn(user_command({"dbus-daemon", "--nofork", "--nopidfile",
                                          fmt::format("--config-file={}", config.native())}),
                            options_.folder / "session-bus.log");
  if (!started) return qv::unexpected(started.error());
  bus_ = std::move(*started);
  // Set before the wait because the poll connects to this address. The socket path is the same one
  // written into the configuration's listen element.
  bus_address_ = "unix:path=" + socket.native();
  const bool up = wait_until(
      [&] { return !bus_->running() || name_owner_pid(bus_address_, "org.freedesktop.DBus") > 0; },
      20s);
  // A daemon that exits also ends the wait with true, so it has to be still running as well;
  // otherwise its log explains the failure.
  if (!up || !bus_->running()) {
    return qv::unexpected(fmt::format("the session bus did not start:\n{}", bus_->log()));
  }
  return {};
}

world::Result<void> DesktopSession::start_keyring() {
  // Daemonises after unlocking (creating) the login keyring with the password on its input.
  auto ran = world::run(
      user_command({"sh", "-c",
                    "exec gnome-keyring-daemon --daemonize --unlock --components=secrets "
                    ">/dev/null 2>&1"}),
      kKeyringPassword);
  // This covers only a command that could not be run at all. Whether the daemon really works is
  // decided by the wait below, which looks for its name on the bus.
  if (!ran) return qv::unexpected(ran.error());
  const bool owned = wait_until(
      [&] {
        // The pid is kept in the member because the destructor needs it to end the daemon. If the
        // name never appears it stays -1, which end_foreign_process() ignores.
        keyring_pid_ = name_owner_pid(bus_address_, "org.freedesktop.secrets");
        return keyring_pid_ > 0;
      },
      20s);
  if (!owned) return qv::unexpected(std::string("gnome-keyring never owned the secrets name"));
  return {};
}

world::Result<void> DesktopSession::lock_keyring() const {
  SecretsCall call(bus_address_);
  // Lock takes an array of object paths. The address of the single constant serves as an array of
  // length 1, and "@ao" inserts the finished array as it is.
  return call.call("org.freedesktop.Secret.Service", "Lock",
                   g_variant_new("(@ao)", g_variant_new_objv(&kLoginKeyring, 1)));
}

world::Result<void> DesktopSession::unlock_keyring() const {
  SecretsCall call(bus_address_);
  // The password travels as a secret of a plain session of this connection.
  auto session = call.open_plain_session();
  if (!session) return qv::unexpected(session.error());
  const std::string_view password = kKeyringPassword;
  // The secret is a tuple of the session's path, parameters, value and content type. The
  // parameters are an array of zero bytes, since a plain session has no cipher to describe. The
  // final 1 in both array calls is the size of an element.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session->c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
  // The secret is nested into the arguments, and the call consumes both. It must go through the
  // same SecretsCall that opened the session, because the service ties a session to the connection
  // that asked for it.
  return call.call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                   "UnlockWithMasterPassword",
                   g_variant_new("(o@(oayays))", kLoginKeyring, secret));
}

world::Result<void> DesktopSession::start_accessibility_bus() {
  // The launcher owns org.a11y.Bus on the session bus and starts the accessibility bus (and
  // the registry on it) at once; it ends them when it is stopped.
  auto started = world::Process::spawn(
      user_command({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"}),
      options_.folder / "accessibility-bus.log");
  if (!started) return qv::unexpected(started.error());
  accessibility_bus_ = std::move(*started);
  const bool up = wait_until(
      [&] {
        return !accessibility_bus_->running() || name_owner_pid(bus_address_, "org.a11y.Bus") > 0;
      },
      20s);
  // As with the session bus, the wait also ends when the launcher exits, so a launcher that is
  // gone counts as a failure and its log is returned.
  if (!up || !accessibility_bus_->running()) {
    return qv::unexpected(
        fmt::format("the accessibility bus did not start:\n{}", accessibility_bus_->log()));
  }
  return {};
}

world::Result<void> DesktopSession::write_handlers() {
  const auto applications = data_home() / "applications";
  std::string defaults = "[Default Applications]\n";
  // Yields lines such as "x-scheme-handler/http=qv-recording-browser.desktop". The schemes repeat
  // those in kBrowserEntry's MimeType; a new one belongs in both places.
  for (const char* scheme : {"http", "https", "mailto", "tel"}) {
    defaults += fmt::format("x-scheme-handler/{}={}\n", scheme, kBrowserEntryName);
  }
  if (auto written =
          write_file(applications / kBrowserEntryName,
                     fmt::format(kBrowserEntry, QV_RECORDING_BROWSER, opened_record_.native()));
      !written) {
    return written;
  }
  if (!options_.app_executable.empty()) {
    if (auto written = write_file(applications / kAppEntryName,
                                  fmt::format(kAppEntry, options_.app_executable.native()));
        !written) {
      return written;
    }
    defaults += fmt::format("x-scheme-handler/vpnapp={}\n", kAppEntryName);
  }
  if (auto written = write_file(config_home() / "mimeapps.list", defaults); !written) {
    return written;
  }
  // prepare_folders() has already handed the home over, so files created since then still belong
  // to the caller and are given away here. The app's entry may not have been written, hence the
  // test for existence.
  for (const auto& path : {applications / kBrowserEntryName, applications / kAppEntryName,
                           config_home() / "mimeapps.list"}) {
    if (fs::exists(path)) {
      if (auto given = give_to(path, options_.user.uid, options_.user.gid); !given) return given;
    }
  }
  return {};
}

// Built anew on each call from the current fields, so a program started before a stage has set its
// field does not get that value.
std::vector<std::string> DesktopSession::environment() const {
  std::vector<std::string> sanitizers;
  // The sanitizer options of an instrumented build reach the programs started as the user,
  // whose environment starts empty.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      sanitizers.push_back(fmt::format("{}={}", name, value));
  }
  if (const char* leaks = std::getenv("LSAN_OPTIONS")) {
    sanitizers.push_back(
        fmt::format("LSAN_OPTIONS={}", with_suppressions(leaks, options_.folder / "lsan.supp")));
  }
  std::vector<std::string> variables = {
      fmt::format("DISPLAY={}", display_),
      fmt::format("DBUS_SESSION_BUS_ADDRESS={}", bus_address_),
      fmt::format("XDG_RUNTIME_DIR={}", runtime_.native()),
      fmt::format("XDG_CONFIG_HOME={}", config_home().native()),
      fmt::format("XDG_DATA_HOME={}", data_home().native()),
      fmt::format("XDG_CACHE_HOME={}", (options_.user.home / ".cache").native())};
  // Without an accessibility bus of the session's, GTK's bridge stays off (it would look for
  // one in vain).
  if (!options_.accessibility) variables.emplace_back("NO_AT_BRIDGE=1");
  variables.insert(variables.end(), sanitizers.begin(), sanitizers.end());
  return variables;
}

// The shell receives "sh" as $0, the passwd copy as $1, the group copy as $2 and the service
// folder as $3. An empty $3 skips the third mount. After "shift 3" only the program and its
// arguments remain, and exec puts it in the shell's place. With slave propagation these mounts
// stay invisible outside, while later mounts made outside still reach the program.
world::WorldUser DesktopSession::session_user() const {
  auto user = options_.user;
  const auto added = environment();
  user.environment.insert(user.environment.end(), added.begin(), added.end());
  // A mount namespace of the program's own: the user's passwd entry and, where the app finds
  // the system VPN service, the service's folder.
  user.prefix = {"unshare",
                 "--mount",
                 "--propagation",
                 "slave",
                 "--",
                 "sh",
                 "-c",
                 "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && "
                 "{ [ -z \"$3\" ] || mount --bind \"$3\" /run/quorvel; } && shift 3 && "
                 "exec \"$@\"",
                 "sh",
                 (options_.folder / "passwd").native(),
                 (options_.folder / "group").native(),
                 options_.service_socket_folder.native()};
  return user;
}

std::vector<std::string> DesktopSession::user_command(const std::vector<std::string>& argv) const {
  // When the session belongs to the caller, no switch of user is needed and env only adds the
  // variables to the caller's environment. This path makes no mounts, so the passwd and group
  // copies and the service folder play no part. The variables must precede argv, as env takes the
  // first word without "=" for the command.
  if (options_.user.uid == ::getuid()) {
    std::vector<std::string> command = {"env"};
    const auto added = environment();
    command.insert(command.end(), added.begin(), added.end());
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }
  return session_user().command(argv);
}

std::vector<std::string> DesktopSession::app_command(const std::vector<std::string>& argv) const {
  std::vector<std::string> command;
  // Entering a network namespace needs privileges, so this goes in front of the part that changes
  // to the user. The session's own servers are started without it and stay in the caller's
  // network.
  if (!options_.network_namespace.empty()) {
    command = {"ip", "netns", "exec", options_.network_namespace};
  }
  const auto as_user = user_command(argv);
  command.insert(command.end(), as_user.begin(), as_user.end());
  return command;
}

world::Result<std::unique_ptr<world::Process>> DesktopSession::start_program(
    const std::vector<std::string>& argv, std::string_view log_name) const {
  return world::Process::spawn(app_command(argv), options_.folder / std::string(log_name));
}

world::Result<std::unique_ptr<world::Conversation>> DesktopSession::start_conversation(
    const std::vector<std::string>& argv, std::string_view log_name) const {
  return world::Conversation::start(app_command(argv), options_.folder / std::string(log_name));
}

world::Result<world::Output> DesktopSession::run(const std::vector<std::string>& argv) const {
  return world::run(app_command(argv));
}

// Reads the record afresh and gives one URL a line, in the order of the file and with repeats
// kept. Before anything was opened the list is empty.
std::vector<std::string> DesktopSession::opened_urls() const {
  std::vector<std::string> urls;
  std::istringstream lines(read_file(opened_record_));
  for (std::string line; std::getline(lines, line);) urls.push_back(line);
  return urls;
}

// Looks at the whole record, so a URL opened before this call matches too. To wait for a second
// opening of the same URL, a caller has to compare counts from opened_urls().
bool DesktopSession::wait_for_opened(const std::function<bool(std::string_view)>& match,
                                     std::chrono::milliseconds bound) const {
  return wait_until(
      [&] {
        const auto urls = opened_urls();
        return std::ranges::any_of(urls, [&](const std::string& url) { return match(url); });
      },
      bound);
}

world::Result<std::vector<std::string>> DesktopSession::accessible_text() const {
  auto ran = run({QV_ACCESSIBLE_TEXT});
  if (!ran) return qv::unexpected(ran.error());
  // The tool exits with 2 when the bus cannot be reached, which becomes an error here. An empty
  // list therefore means that the bus answered and no object had a name or text.
  if (ran->status != 0) {
    return qv::unexpected(
        fmt::format("the accessibility bus did not answer ({}): {}", ran->status, ran->text));
  }
  std::vector<std::string> lines;
  std::istringstream text(ran->text);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The name must match exactly, and only showing buttons are reported. When there is none the
// result is an empty list, not an error.
world::Result<std::vector<Point>> DesktopSession::accessible_buttons(std::string_view name) const {
  auto ran = run({QV_ACCESSIBLE_TEXT, "--button", std::string(name)});
  if (!ran) return qv::unexpected(ran.error());
  if (ran->status != 0) {
    return qv::unexpected(
        fmt::format("the accessibility bus did not answer ({}): {}", ran->status, ran->text));
  }
  std::vector<Point> places;
  std::istringstream text(ran->text);
  // Takes the output as pairs of numbers until it ends. A button at x 100, y 35 that is 41 wide
  // and 20 high is printed as "120 45" and becomes the point (120, 45).
  for (Point place; text >> place.x >> place.y;) places.push_back(place);
  return places;
}

bool DesktopSession::wait_for_accessible_text(const std::function<bool(std::string_view)>& match,
                                              std::chrono::milliseconds bound) const {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Each reading walks the whole tree in a new process: a pause between readings.
    if (const auto lines = accessible_text(); lines.has_value()) {
      // A reading that failed is treated like one without a match and tried again, since the bus
      // may answer late. The caller learns only that the time ran out, not why.
      if (std::ranges::any_of(*lines, [&](const std::string& line) { return match(line); })) {
        return true;
      }
    }
    // Checked after a reading, so at least one is made whatever the bound, and the call may last
    // longer than the bound by the time a reading takes.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(250ms);
  }
}

std::string DesktopSession::logs() const {
  std::string text;
  // A log that is missing appears as its heading with nothing below it, so this can be called for
  // a failure message at any stage.
  for (const char* name : {"xvfb.log", "session-bus.log"}) {
    text += fmt::format("--- {}\n{}", name, read_file(options_.folder / name));
  }
  if (options_.accessibility) {
    text += fmt::format("--- accessibility-bus.log\n{}",
                        read_file(options_.folder / "accessibility-bus.log"));
  }
  return text;
}

}  // namespace qv::desktop_session
