/*
 * Keeps the sign-in token as a single keychain item. Each operation opens the keychain anew, and
 * failures are logged rather than returned, so a caller of read() sees just a token or none.
 */
#include "qv/tunnel_extension/system_keychain_token.hpp"

#include <cstdint>
#include <span>

#include "qv/base/log.hpp"

namespace qv::tunnel_extension {
namespace {

constexpr std::string_view kTarget = "token";
constexpr std::string_view kLabel = "Quorvel VPN sign-in";

}  // namespace

// Finding, storing and removing all use this key; a change here would leave an already stored
// token out of reach.
keychain::ItemKey SystemKeychainToken::query() {
  return {.service = "com.quorvel.session", .account = "token", .access_group = ""};
}

std::optional<keychain::Keychain> SystemKeychainToken::keychain() const {
  auto opened = keychain::Keychain::open(folder_);
  if (!opened) {
    base::log::error(kTarget, "opening the System keychain: {}", opened.error());
    return std::nullopt;
  }
  return std::move(*opened);
}

std::optional<base::SecureBuffer> SystemKeychainToken::read() const {
  auto store = keychain();
  if (!store) return std::nullopt;
  auto item = store->find(query());
  // Having no token is an ordinary state, so it is not logged as an error.
  if (!item && item.error() == keychain::kItemNotFound) return std::nullopt;
  if (!item || item->data.empty()) {
    // An item with no data is logged as well, with the success code, as there is no error to show.
    base::log::error(kTarget, "reading the token: {}", item ? keychain::kSuccess : item.error());
    return std::nullopt;
  }
  return std::move(item->data);
}

void SystemKeychainToken::remove() const {
  auto store = keychain();
  if (!store) return;
  auto removed = store->remove(query());
  if (removed) {
    base::log::info(kTarget, "sign-in token forgotten");
  } else if (removed.error() != keychain::kItemNotFound) {
    base::log::error(kTarget, "deleting the token: {}", removed.error());
  }
}

// An empty token is ignored and does not delete the old one; remove() is for that.
void SystemKeychainToken::store(std::string_view token) const {
  if (token.empty()) return;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  // An unchanged token is not written again. If read() fails, the write still goes ahead.
  if (auto kept = read(); kept && *kept == bytes) return;
  auto store = keychain();
  if (!store) return;
  // Written over the old item in one step, so a failure keeps the old token.
  const keychain::Item item{
      .key = query(), .label = std::string(kLabel), .data = base::SecureBuffer(bytes)};
  auto put = store->put(item);
  if (!put) {
    base::log::error(kTarget, "storing the token: {}", put.error());
    return;
  }
  base::log::info(kTarget, "sign-in token kept for the extension's own starts");
}

}  // namespace qv::tunnel_extension
