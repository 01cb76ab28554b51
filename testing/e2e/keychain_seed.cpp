// Puts the sign-in token (read from standard input, without its line break) into the calling
// user's keychain as the account code does, removes it, or reads it as the native layer reads
// the token it hands to the extension; run as the world's user so the item is that user's own.
// With a service, an account and an access group, the same is done to that item instead.
// Prints "seeded", "removed", or "token <token>" or "no token", or the failing status and
// exits 1.
//
// Usage: qv-keychain-seed put|remove|read [service account access-group]

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/keychain/user_keychain.hpp"
#include "qv/native_vpn/keychain_token.hpp"
#include "user_keychain_fixture.hpp"

int main(int argc, char** argv) {
  using namespace qv;
  const std::string_view verb = argc == 2 || argc == 5 ? argv[1] : "";
  if (verb != "put" && verb != "remove" && verb != "read") {
    std::cerr << "usage: qv-keychain-seed put|remove|read [service account access-group]\n";
    return 64;
  }
  const bool own_item = argc == 5;
  const keychain::ItemKey item =
      own_item ? keychain::ItemKey{.service = argv[2], .account = argv[3], .access_group = argv[4]}
               : native_vpn::session_token_item();
  auto place = keychain::SealedFilesPlace::from_environment();
  if (!place) {
    std::cerr << "qv-keychain-seed: no home\n";
    return 1;
  }
  base::SteadyClock clock;
  keychain::UserKeychain keychain(clock, {.files = *place});
  if (verb == "read") {
    std::optional<std::string> token;
    if (own_item) {
      auto found = keychain::testing::run(keychain.find(item));
      if (found) {
        token = std::string(found->view());
      } else if (found.error() != keychain::kUserItemAbsent) {
        std::cout << "failed: " << found.error() << "\n";
        return 1;
      }
    } else {
      token = native_vpn::keychain_token_reader(keychain)();
    }
    std::cout << (token ? "token " + *token : std::string("no token")) << "\n";
    return 0;
  }
  if (verb == "remove") {
    auto removed = keychain::testing::run(keychain.remove(item));
    if (!removed) {
      std::cout << "failed: " << removed.error() << "\n";
      return 1;
    }
    std::cout << "removed\n";
    return 0;
  }
  std::string token;
  std::getline(std::cin, token);
  auto put = keychain::testing::run(keychain.put(item, base::SecureString(token)));
  if (!put) {
    std::cout << "failed: " << put.error() << "\n";
    return 1;
  }
  std::cout << "seeded\n";
  return 0;
}
