// The keychain functions: thin layers over the user's keychain, whose calls run on its own
// worker; the calling thread waits for each on an io_context of its own.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "qv/desktop_native/heap_text.hpp"
#include "qv/base/clock.hpp"
#include "qv/desktop_native/native.h"
#include "qv/keychain/user_keychain.hpp"

namespace qv::desktop_native {
namespace {

// The process's keychain, made at the first call from the environment of that moment; it
// lives for the rest of the process (its worker may be busy when the process ends).
keychain::UserKeychain* user_keychain() {
  static keychain::UserKeychain* const instance = []() -> keychain::UserKeychain* {
    auto place = keychain::SealedFilesPlace::from_environment();
    if (!place) return nullptr;
    static base::SteadyClock clock;
    return new keychain::UserKeychain(clock, keychain::UserKeychainOptions{.files = *place});
  }();
  return instance;
}

template <class T>
T wait_for(asio::awaitable<T> call) {
  asio::io_context context;
  auto done = asio::co_spawn(context, std::move(call), asio::use_future);
  context.run();
  return done.get();
}

keychain::ItemKey key_of(const char* service, const char* account, const char* group) {
  return {.service = service ? service : "",
          .account = account ? account : "",
          .access_group = group ? group : ""};
}

}  // namespace
}  // namespace qv::desktop_native

using qv::desktop_native::key_of;
using qv::desktop_native::user_keychain;
using qv::desktop_native::wait_for;

extern "C" int qv_desk_keychain_read(const char* service, const char* account,
                                     const char* access_group, char** value) {
  if (value == nullptr) return QV_DESK_KEYCHAIN_UNAVAILABLE;
  *value = nullptr;
  auto* keychain = user_keychain();
  if (keychain == nullptr) return QV_DESK_KEYCHAIN_UNAVAILABLE;
  auto found = wait_for(keychain->find(key_of(service, account, access_group)));
  if (!found) {
    const int status = found.error();
    return status == QV_DESK_KEYCHAIN_ITEM_NOT_FOUND ? QV_DESK_KEYCHAIN_ABSENT : status;
  }
  *value = qv::desktop_native::heap_text(found->view());
  return QV_DESK_KEYCHAIN_OK;
}

extern "C" int qv_desk_keychain_write(const char* service, const char* account,
                                      const char* access_group, const char* value) {
  auto* keychain = user_keychain();
  if (keychain == nullptr) return QV_DESK_KEYCHAIN_UNAVAILABLE;
  auto put = wait_for(keychain->put(key_of(service, account, access_group),
                                    qv::base::SecureString(std::string_view(value ? value : ""))));
  return put ? QV_DESK_KEYCHAIN_OK : put.error();
}

extern "C" int qv_desk_keychain_delete(const char* service, const char* account,
                                       const char* access_group) {
  auto* keychain = user_keychain();
  if (keychain == nullptr) return QV_DESK_KEYCHAIN_UNAVAILABLE;
  auto removed = wait_for(keychain->remove(key_of(service, account, access_group)));
  if (removed) return QV_DESK_KEYCHAIN_OK;
  const int status = removed.error();
  return status == QV_DESK_KEYCHAIN_ITEM_NOT_FOUND || status == QV_DESK_KEYCHAIN_ABSENT
             ? QV_DESK_KEYCHAIN_OK
             : status;
}

extern "C" void qv_desk_free(void* text) {
  std::free(text);
}
