/*
 * Checks the token stores through the calls a user of them makes: set, replace, remove and read
 * back. The keychain tests build a real UserKeychain on files in a temporary folder, so they can
 * also count what lies on disk. The helpers read and set run the stores' coroutines to their end,
 * which lets each test go step by step.
 */
#include "qv/browser_core/token_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "store_fixture.hpp"
#include "user_keychain_fixture.hpp"

namespace qv::browser_core {
namespace {

using namespace std::chrono_literals;

using keychain::testing::run;

// Copies the text out of the secret so that tests can compare it with plain strings; an absent
// token becomes nullopt.
std::optional<std::string> read(TokenStore& store) {
  auto token = run(store.token());
  if (!token) return std::nullopt;
  return std::string(token->view());
}

// Passing nullopt asks the store to remove its token.
Expected<void> set(TokenStore& store, std::optional<std::string> token) {
  std::optional<base::SecureString> secret;
  if (token) secret = base::SecureString(*token);
  return run(store.setToken(std::move(secret)));
}

// The user's keychain on its sealed files (no session bus): the same contract as the Secret
// Service, and files the test can inspect.
class SecureStoreTest : public ::testing::Test {
 protected:
  // The environment is set before the keychain is built, so that it starts without a session bus
  // and with a runtime folder of its own.
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::filesystem::create_directories(folder_.path() / "run");
    ::setenv("XDG_RUNTIME_DIR", (folder_.path() / "run").c_str(), 1);
    keychain_ = std::make_unique<keychain::UserKeychain>(
        clock_, keychain::UserKeychainOptions{.files = place(), .time_out = 20s});
  }

  keychain::SealedFilesPlace place() const {
    return {.folder = folder_.path() / "data" / "keychain",
            .key_file = folder_.path() / "config" / "keychain.key"};
  }

  // A folder that does not exist yet counts as zero, because the iterator made with an error code
  // is then already at its end.
  std::size_t item_files() const {
    std::size_t n = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(place().folder, ignored)) {
      (void)entry;
      ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order: the keychain goes first, then the clock, and the
  // folder is removed last.
  testing::TempFolder folder_;
  base::SteadyClock clock_;
  std::unique_ptr<keychain::UserKeychain> keychain_;
};

TEST_F(SecureStoreTest, SetReplaceAndRemove) {
  SecureStore store(*keychain_, "com.quorvel.session", "token", std::nullopt);
  EXPECT_EQ(store.service(), "com.quorvel.session");
  EXPECT_TRUE(set(store, std::nullopt)) << "removing from an empty keychain succeeds";
  EXPECT_EQ(read(store), std::nullopt);

  ASSERT_TRUE(set(store, "first"));
  ASSERT_TRUE(set(store, "second"));
  EXPECT_EQ(read(store), "second");
  EXPECT_EQ(item_files(), 1u) << "one item, holding the second token";

  // Another group or account is another item.
  SecureStore grouped(*keychain_, "com.quorvel.session", "token", "Q4K2P8ZT3N.group");
  // Same service and account, but the group alone makes it a different item; writing or removing
  // one must leave the other as it was.
  EXPECT_EQ(read(grouped), std::nullopt);
  ASSERT_TRUE(set(grouped, "grouped"));
  EXPECT_EQ(read(store), "second");

  ASSERT_TRUE(set(store, std::nullopt));
  EXPECT_EQ(read(store), std::nullopt);
  EXPECT_EQ(read(grouped), "grouped");
}

TEST_F(SecureStoreTest, AFailedWriteKeepsTheOldToken) {
  SecureStore store(*keychain_, "com.quorvel.session", "token", std::nullopt);
  ASSERT_TRUE(set(store, "kept"));
  // 2 << 20 is 2,097,152 characters, and the refusal surfaces as EFBIG inside the message.
  auto failed = set(store, std::string(2 << 20, 't'));  // beyond what an item may hold
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Unable to save your session (" +
                                          std::to_string(keychain::system_failure(EFBIG)) + ").");
  EXPECT_EQ(read(store), "kept");
}

TEST_F(SecureStoreTest, DataThatIsNotTextReadsAsNone) {
  const keychain::ItemKey key{.service = "s", .account = "a", .access_group = ""};
  // Neither byte can occur in UTF-8, so the item exists but holds no readable token.
  const std::string bytes = "\xff\xfe";
  ASSERT_TRUE(run(keychain_->put(key, base::SecureString(bytes), "")));
  SecureStore store(*keychain_, "s", "a", std::nullopt);
  EXPECT_EQ(read(store), std::nullopt);
}

TEST(MemoryTokenStore, HoldsWhatWasSet) {
  MemoryTokenStore empty;
  EXPECT_EQ(read(empty), std::nullopt);
  ASSERT_TRUE(set(empty, "abc"));
  EXPECT_EQ(read(empty), "abc");
  ASSERT_TRUE(set(empty, std::nullopt));
  EXPECT_EQ(read(empty), std::nullopt);
  MemoryTokenStore given(base::SecureString("start"));
  EXPECT_EQ(read(given), "start");
}

}  // namespace
}  // namespace qv::browser_core
