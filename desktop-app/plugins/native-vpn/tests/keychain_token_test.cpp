// The native layer's token from the user's keychain, on the sealed-files backend (no session
// bus): the session item only, trimmed, and nothing for an empty or absent one.

#include "qv/native_vpn/keychain_token.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qv/base/clock.hpp"
#include "user_keychain_fixture.hpp"

namespace qv::native_vpn {
namespace {

namespace fs = std::filesystem;

using keychain::testing::run;

class KeychainTokenTest : public ::testing::Test {
 protected:
  KeychainTokenTest() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    // `mkdtemp` replaces the X characters in place, so the pattern has to be a writable string.
    // Each test gets a folder of its own.
    std::string pattern = (fs::temp_directory_path() / "qv-keychain-token-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    keychain_ = std::make_unique<keychain::UserKeychain>(
        clock_, keychain::UserKeychainOptions{
                    .files = {.folder = folder_ / "keychain", .key_file = folder_ / "key/k"}});
  }
  ~KeychainTokenTest() override {
    // Members are destroyed after this body, so without the reset the folder would be removed
    // under a keychain that still exists.
    keychain_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Declared before `keychain_`, which is built with it, so the clock is destroyed after it.
  base::SteadyClock clock_;
  fs::path folder_;
  std::unique_ptr<keychain::UserKeychain> keychain_;
};

TEST_F(KeychainTokenTest, ReadsTheSessionItemOnly) {
  // Both near misses differ from the session key in a single field, which shows that the group and
  // the account each have to match.
  keychain::ItemKey other_group = session_token_item();
  other_group.access_group = "";
  keychain::ItemKey other_account = session_token_item();
  other_account.account = "access_token";
  struct Case {
    const char* name;
    std::optional<keychain::ItemKey> stored_under;
    std::string data;
    std::optional<std::string> token;
  };
  // " tok-1\r\n" comes back as "tok-1". White space alone trims to nothing and gives no token, not
  // an empty one.
  const Case cases[] = {
      {"nothing stored", std::nullopt, "", std::nullopt},
      {"the session item", session_token_item(), " tok-1\r\n", "tok-1"},
      {"only white space", session_token_item(), " \n\t ", std::nullopt},
      {"empty", session_token_item(), "", std::nullopt},
      {"another access group", other_group, "tok-2", std::nullopt},
      {"another account", other_account, "tok-3", std::nullopt},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case stored. Removing an absent item has to succeed too, as on the
    // first round.
    ASSERT_TRUE(run(keychain_->remove(session_token_item())).has_value());
    ASSERT_TRUE(run(keychain_->remove(other_group)).has_value());
    ASSERT_TRUE(run(keychain_->remove(other_account)).has_value());
    if (c.stored_under) {
      ASSERT_TRUE(run(keychain_->put(*c.stored_under, base::SecureString(c.data))).has_value());
    }
    // Nothing listens on this socket and `io` is never run: the token comes from the reader alone,
    // without the service.
    ServiceNativeVpn native(asio::make_strand(io.get_executor()), clock_, folder_ / "none.sock",
                            keychain_token_reader(*keychain_));
    EXPECT_EQ(native.token(), c.token);
  }
}

TEST_F(KeychainTokenTest, AnUnreadableItemIsNoToken) {
  ASSERT_TRUE(run(keychain_->put(session_token_item(), base::SecureString("tok"))).has_value());
  // Proves that the item is readable before it is damaged.
  EXPECT_EQ(keychain_token_reader(*keychain_)(), "tok");
  // One changed byte in every item file makes the item fail its authentication.
  for (const auto& entry : fs::directory_iterator(folder_ / "keychain")) {
    // `in | out` opens the file without emptying it, which `out` alone would do. The write then
    // replaces the last byte and the length stays the same.
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(-1, std::ios::end);
    file.put('\x5a');
  }
  EXPECT_EQ(keychain_token_reader(*keychain_)(), std::nullopt);
}

}  // namespace
}  // namespace qv::native_vpn
