/*
 * Gives a test process its own D-Bus session and something to own the Secret Service name on it.
 * PrivateSession starts a bus daemon and writes its address into the process environment, which is
 * the state shared by the functions here: the sd-bus helper, libsecret and GLib all find the bus
 * through it. A session must therefore exist before a keyring or silent owner is started or items
 * are counted. Both starters then poll the bus until the name has an owner, and the destructor
 * ends that owner before the bus.
 */
#include "user_keychain_fixture.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace qv::keychain::testing {
namespace {

namespace fs = std::filesystem;

void output_failed() {
  std::perror("writing to a test daemon");
}

// Runs a shell-free command with `input` on stdin and gives its first `lines` lines of output.
std::string run_command(const std::vector<std::string>& command, std::string_view input,
                        int lines) {
  // dup2 clears the close-on-exec flag, so the command keeps only its copies on 0 and 1. Otherwise
  // it would hold the write end of its own stdin and never see the input end.
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    if (lines > 0) {
      ::dup2(from_child[1], 1);
    } else {
      ::dup2(::open("/dev/null", O_WRONLY), 1);
    }
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (::write(to_child[1], input.data(), input.size()) < 0) output_failed();
  ::close(to_child[1]);
  std::string output;
  char c = 0;
  // Stops at the last wanted newline instead of waiting for the end of the output, since a daemon
  // that forked away may hold the pipe open. A command that ends early gives fewer lines.
  while (lines > 0 && ::read(from_child[0], &c, 1) == 1) {
    if (c == '\n') --lines;
    output.push_back(c);
  }
  ::close(from_child[0]);
  ::waitpid(pid, nullptr, 0);  // both daemons fork: the command itself ends
  return output;
}

// The silent owner is a direct child, so the loop also reaps: a zombie still answers signal 0 and
// would use up the whole wait.
void end_process(pid_t pid) {
  // A pid of -1 means nothing was started; kill would take it as every process the user may
  // signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Not our child (the daemons fork away): wait until it is gone, at most 10 seconds.
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) {
    ::waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Opens a separate connection from the current environment on each call. The caller owns the
// reference; null means failure.
sd_bus* open_bus() {
  sd_bus* bus = nullptr;
  if (::sd_bus_new(&bus) < 0) return nullptr;
  ::sd_bus_set_address(bus, ::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ::sd_bus_set_bus_client(bus, 1);
  if (::sd_bus_start(bus) < 0) {
    ::sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

TestFolder::TestFolder() {
  std::string pattern = (fs::temp_directory_path() / "qv-user-keychain-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TestFolder::~TestFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Clearing the address is not enough, because clients then try the socket "bus" in
// XDG_RUNTIME_DIR. That variable is moved to a folder without one.
void leave_session_bus(const fs::path& runtime_folder) {
  fs::create_directories(runtime_folder);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", runtime_folder.c_str(), 1);
}

int secret_service_item_count() {
  // Items carry their schema's name as the attribute "xdg:schema".
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"),
                      const_cast<char*>("com.bransk.quorvel.direct.Password"));
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL the search stops at the first match and the count could not exceed
  // 1.
  GList* items =
      secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    g_error_free(error);
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* collection = nullptr;
  if (service != nullptr) {
    collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  }
  int locked = 0;
  if (collection != nullptr) {
    // The list only borrows the collection, so the list is freed first and the collection released
    // once.
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (service != nullptr) g_object_unref(service);
  if (error != nullptr) g_error_free(error);
  return locked == 1;
}

std::string_view bytes_view(const base::SecureString& text) {
  return text.view();
}

PrivateSession::PrivateSession(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder / "runtime");
  fs::permissions(folder / "runtime", fs::perms::owner_all);
  fs::create_directories(folder / "home");
  const auto printed = run_command(
      {"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1"},
      {}, 2);
  const auto end_of_address = printed.find('\n');
  if (end_of_address == std::string::npos) return;
  // The output is the address, a newline and the pid: from "unix:path=/tmp/a\n4321\n" this reads
  // 4321. Without a second line atoi gives 0 and running() is false.
  bus_pid_ = static_cast<pid_t>(std::atoi(printed.c_str() + end_of_address + 1));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", printed.substr(0, end_of_address).c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
  ::setenv("HOME", (folder / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (folder / "home" / "data").c_str(), 1);
  // The test ends the bus while the process runs on: GLib would end the process with it.
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (connection != nullptr) {
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_object_unref(connection);
  }
}

PrivateSession::~PrivateSession() {
  end_process(owner_pid_);
  end_process(bus_pid_);
}

// On a timeout owner keeps its old value, so callers pass in -1 to make the final test fail.
bool PrivateSession::wait_for_secrets_owner(pid_t& owner) {
  sd_bus* bus = open_bus();
  if (bus == nullptr) return false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    sd_bus_creds* creds = nullptr;
    // The bus daemon answers this, not the owner, so it works for an owner that never replies. It
    // fails until the name is taken.
    if (::sd_bus_get_name_creds(bus, "org.freedesktop.secrets", SD_BUS_CREDS_PID, &creds) >= 0) {
      ::sd_bus_creds_get_pid(creds, &owner);
      ::sd_bus_creds_unref(creds);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::sd_bus_unref(bus);
  return owner > 0;
}

bool PrivateSession::start_keyring() {
  // The command forks away, so its pid is learned from the bus instead. No output is wanted, hence
  // 0 lines.
  run_command({"gnome-keyring-daemon", "--daemonize", "--unlock", "--components=secrets"},
              "test password", 0);
  return wait_for_secrets_owner(owner_pid_);
}

bool PrivateSession::start_silent_owner() {
  // The child opens its own connection after the fork, as an sd-bus connection cannot be used
  // across one.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Owns the name, then never reads the bus again.
    sd_bus* bus = open_bus();
    if (bus == nullptr || ::sd_bus_request_name(bus, "org.freedesktop.secrets", 0) < 0) {
      ::_exit(1);
    }
    for (;;) ::pause();
  }
  if (pid < 0) return false;
  pid_t owner = -1;
  const bool owned = wait_for_secrets_owner(owner);
  // Stored even when the wait failed, so the destructor still ends the child.
  owner_pid_ = pid;
  return owned && owner == pid;
}

}  // namespace qv::keychain::testing
