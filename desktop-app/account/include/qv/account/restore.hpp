#pragma once

// The session kept from the last run, restored when the app starts.

#include <asio/awaitable.hpp>

#include "qv/account/account.hpp"

namespace qv::account {

// Reads the session item and makes its token the account's session. A token that does not
// decode, or that expired 30 days ago or more, is forgotten (both keychain items deleted). An
// item that cannot be read, or a forget that fails, is logged and leaves the app signed out:
// the app starts either way. True when a session was restored.
asio::awaitable<bool> restore_kept_session(Account& account);

}  // namespace qv::account
