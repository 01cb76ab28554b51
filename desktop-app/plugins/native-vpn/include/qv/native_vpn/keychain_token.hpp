#pragma once

// The sign-in token as the native layer reads it: the account code's session item in the
// user's keychain. The layer only reads it; the account code writes and deletes it.

#include "qv/keychain/user_keychain.hpp"
#include "qv/native_vpn/service_native_vpn.hpp"

namespace qv::native_vpn {

// The session item: service "com.quorvel.session", account "token", access group
// "Q4K2P8ZT3N.com.quorvel.direct.vpn".
keychain::ItemKey session_token_item();

// Reads the session item on each call. The find runs on the keychain's own worker, bounded by
// its time-out; the calling thread waits for it on an io_context of its own, never on the
// app's run time. A failure of any kind, or an empty item, reads as no token.
// `keychain` outlives the reader.
TokenReader keychain_token_reader(keychain::UserKeychain& keychain);

}  // namespace qv::native_vpn
