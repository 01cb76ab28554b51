#pragma once

// The user's keychain: generic-password items of the desktop side (the sign-in token, the 1.x
// carry-over, the browser proxy's shared state), found by service, account and access group
// (an empty group is a group of its own; groups never match each other).
//
// Two backends behind one contract:
// - the Secret Service (libsecret, items in the default collection, normally the login
//   keyring), when the session bus has or can start "org.freedesktop.secrets";
// - otherwise sealed files: one AES-256-GCM item file per item in `$XDG_DATA_HOME/quorvel/
//   keychain` (0700) under a random key kept in its own 0600 file `$XDG_CONFIG_HOME/quorvel/
//   keychain.key`. They defeat a copied data folder, not a process of the same user. Without
//   the key file its items read as absent; the next write makes a new key and drops them.
// A find asks the Secret Service first, then the files. A put to the Secret Service removes the
// item's file, so a file item moves over at its next write. A remove clears both.
//
// Threads: every call runs on the keychain's own worker thread, never on the caller's, and is
// bounded by the time-out: a Secret Service that does not answer in time gives kNoAnswer,
// never "absent". A timed-out call is cancelled; a call the caller stops waiting for (asio
// cancellation) is cancelled too. Calls may come from any thread and run one at a time in
// their order. The keychain outlives every call on it; its destructor cancels what runs and
// joins the worker.
//
// Secrets travel in wiping buffers and are never logged.

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/keychain/keychain.hpp"

namespace qv::keychain {

// Status numbers of the user's keychain, as the desktop's keychain calls hand them on:
//   0                   success;
//   1                   the item is absent (find only; removing an absent item succeeds);
//   kBadItem (-2)       an item file that fails authentication or is not an item;
//   kUnsafeFolder (-3)  a folder of the files that is not a private folder of this user;
//   kNoAnswer (-4)      the call did not finish within the time-out;
//   kServiceFailed (-5) the Secret Service answered with an error (details in the log);
//   kLocked (-6)        the keyring stayed locked: its unlock prompt was cancelled or could
//                       not be shown;
//   -1000 - errno       a failing system call.
inline constexpr Status kUserSuccess = 0;
inline constexpr Status kUserItemAbsent = 1;
inline constexpr Status kNoAnswer = -4;
inline constexpr Status kServiceFailed = -5;
inline constexpr Status kLocked = -6;
inline constexpr Status kSystemFailureBase = -1000;

constexpr Status system_failure(int error) {
  return kSystemFailureBase - error;
}

// Where the sealed files live.
struct SealedFilesPlace {
  std::filesystem::path folder;    // the items, 0700
  std::filesystem::path key_file;  // the sealing key, 0600, in a 0700 folder

  // `$XDG_DATA_HOME/quorvel/keychain` and `$XDG_CONFIG_HOME/quorvel/keychain.key`, with the XDG
  // defaults below $HOME. Nothing when neither the XDG variable nor HOME is set.
  static std::optional<SealedFilesPlace> from_environment();
};

struct UserKeychainOptions {
  SealedFilesPlace files;
  // The bound on every call, Secret Service round trips included.
  std::chrono::milliseconds time_out{10'000};
};

class UserKeychain {
 public:
  // Starts the worker. The clock measures the time-outs; it outlives the keychain.
  UserKeychain(base::Clock& clock, UserKeychainOptions options);
  ~UserKeychain();
  UserKeychain(const UserKeychain&) = delete;
  UserKeychain& operator=(const UserKeychain&) = delete;

  // The item's data as text; kUserItemAbsent when neither backend has it. Data that is empty
  // or not UTF-8 reads as an empty text, not as an error.
  asio::awaitable<Result<base::SecureString, Status>> find(ItemKey key);

  // Adds the item or replaces its data (any bytes) and label. An empty label is
  // "Quorvel: {service} ({account})".
  asio::awaitable<Result<void, Status>> put(ItemKey key, base::SecureString data,
                                            std::string label = {});

  // Deletes the item from both backends; an absent item counts as deleted.
  asio::awaitable<Result<void, Status>> remove(ItemKey key);

 private:
  class Worker;
  template <class Value, class Work>
  asio::awaitable<Result<Value, Status>> call(Work& work);

  base::Clock& clock_;
  std::chrono::milliseconds time_out_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace qv::keychain
