#pragma once

// The account state the sign-in commands read: the website client of the brand's website with
// the app's user agent, over the shell's blocking pool, keychain and clocks.

#include <memory>
#include <string>

#include "qv/account/account.hpp"
#include "qv/base/result.hpp"
#include "qv/desktop_shell/shell.hpp"

namespace qv::desktop_shell {

// Fails when the session has no keychain or the website client cannot be built.
Result<std::shared_ptr<account::Account>, std::string> make_account(Shell& shell);

}  // namespace qv::desktop_shell
