/*
 * Reads the sign-in token from the user's keychain for callers that cannot await; a failed lookup
 * and an empty token both give none.
 */
#include "qv/native_vpn/keychain_token.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace qv::native_vpn {

keychain::ItemKey session_token_item() {
  return {.service = "com.quorvel.session",
          .account = "token",
          .access_group = "Q4K2P8ZT3N.com.quorvel.direct.vpn"};
}

TokenReader keychain_token_reader(keychain::UserKeychain& keychain) {
  // Blocks the calling thread while a private io_context runs the lookup. The keychain is held by
  // reference and must outlive the reader.
  return [&keychain]() -> std::optional<std::string> {
    asio::io_context context;
    auto found = asio::co_spawn(context, keychain.find(session_token_item()), asio::use_future);
    context.run();
    auto token = found.get();
    if (!token || token->view().empty()) return std::nullopt;
    return std::string(token->view());
  };
}

}  // namespace qv::native_vpn
