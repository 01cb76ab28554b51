#pragma once

// What the user keychain's tests share: a private folder per test, a keychain over it, calls
// run to their end, and a session bus of the test's own with a Secret Service on it.

#include <sys/types.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/keychain/user_keychain.hpp"

namespace qv::keychain::testing {

// A folder of the test's own, removed at the end.
class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs one keychain call on an io_context of the calling thread until it ends.
template <class T>
T run(asio::awaitable<T> call) {
  asio::io_context context;
  auto done = asio::co_spawn(context, std::move(call), asio::use_future);
  context.run();
  return done.get();
}

// A dbus-daemon of the test (`--session --print-address`) in whose environment the test
// process then lives: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR point at it. Each test runs
// in a process of its own (ctest), so the process's one session bus connection is this bus.
// The daemons started on it are ended by pid.
class PrivateSession {
 public:
  explicit PrivateSession(const std::filesystem::path& folder);
  ~PrivateSession();
  bool running() const { return bus_pid_ > 0; }

  // gnome-keyring-daemon's Secret Service (login keyring unlocked with a password given on
  // stdin), waited for until it owns "org.freedesktop.secrets".
  bool start_keyring();

  // A process that owns "org.freedesktop.secrets" and never answers a call.
  bool start_silent_owner();

 private:
  bool wait_for_secrets_owner(pid_t& owner);

  std::filesystem::path folder_;
  pid_t bus_pid_ = -1;
  pid_t owner_pid_ = -1;
};

// How many items of this keychain's schema the session's Secret Service holds; -1 on failure.
int secret_service_item_count();

// Locks the session's default collection (the login keyring), as a screen lock does; true
// when the Secret Service locked it.
bool lock_default_collection();

// Points the test process at no session bus at all.
void leave_session_bus(const std::filesystem::path& runtime_folder);

// Text of a secret as its bytes.
std::string_view bytes_view(const base::SecureString& text);

}  // namespace qv::keychain::testing
