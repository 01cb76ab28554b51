/*
 * Checks how the sign-in token is kept in, read from and removed from a keychain folder, together
 * with the exact log lines each step leaves. Each test gets a fresh temporary root and a log
 * capture, acts through the token class, and then compares the whole list of records. Where the
 * class can't produce a state itself, the test sets it up through the keychain or the file system.
 */
#include "qv/tunnel_extension/system_keychain_token.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "log_capture.hpp"
#include "qv/base/log.hpp"

namespace qv::tunnel_extension {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

class SystemKeychainTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path folder() const { return root_ / "keychain"; }

  // Builds a new token object for each read, so the value has to come from the folder and not from
  // state kept by the object that stored it.
  std::optional<std::string> read_text() const {
    auto token = SystemKeychainToken(folder()).read();
    if (!token) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(token->data()), token->size());
  }

  // The stored item as the keychain holds it.
  std::optional<keychain::Item> stored_item() const {
    // Goes to the keychain directly, past the class under test, to see the label, which read()
    // doesn't return.
    auto item = keychain::Keychain::open(folder())->find(
        {.service = "com.quorvel.session", .account = "token", .access_group = ""});
    if (!item) return std::nullopt;
    return std::move(*item);
  }

  fs::path root_;
  base::log::Capture log_;
};

TEST_F(SystemKeychainTokenTest, StoresReplacesAndForgetsTheTokenWithItsLogLines) {
  const SystemKeychainToken token(folder());
  token.store("first-token");
  EXPECT_EQ(read_text(), "first-token");
  ASSERT_TRUE(stored_item().has_value());
  EXPECT_EQ(stored_item()->label, "Quorvel VPN sign-in");
  // The list is compared as a whole, so an extra line or a changed text fails here.
  EXPECT_EQ(log_.records(),
            (std::vector<base::log::Record>{
                {Level::info, "token", "sign-in token kept for the extension's own starts"}}));

  // Clearing first means the next check sees only what the following calls log.
  log_.clear();
  token.store("first-token");  // the same token: nothing changes, nothing is logged
  token.store("");             // an empty token: nothing is stored or deleted
  EXPECT_TRUE(log_.records().empty());
  EXPECT_EQ(read_text(), "first-token");

  token.store("second-token");  // written over the old item in one step
  EXPECT_EQ(read_text(), "second-token");
  EXPECT_EQ(log_.records(),
            (std::vector<base::log::Record>{
                {Level::info, "token", "sign-in token kept for the extension's own starts"}}));

  log_.clear();
  token.remove();
  EXPECT_EQ(read_text(), std::nullopt);
  // The check below covers both removals, so this second one must add no line to the first one's.
  token.remove();  // nothing left: no line
  EXPECT_EQ(log_.records(),
            (std::vector<base::log::Record>{{Level::info, "token", "sign-in token forgotten"}}));
}

TEST_F(SystemKeychainTokenTest, ReadingNothingIsSilentAndAnEmptyItemIsAnError) {
  EXPECT_EQ(read_text(), std::nullopt);
  EXPECT_TRUE(log_.records().empty());

  // store() ignores an empty token, so the empty item has to be planted through the keychain
  // itself.
  auto store = keychain::Keychain::open(folder());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store
                  ->put({.key = {"com.quorvel.session", "token", ""},
                         .label = "Quorvel VPN sign-in",
                         .data = {}})
                  .has_value());
  // The caller gets the same nullopt as for a missing item; only the error line tells the two
  // apart.
  EXPECT_EQ(read_text(), std::nullopt);
  EXPECT_EQ(log_.records(),
            (std::vector<base::log::Record>{{Level::error, "token", "reading the token: 0"}}));
}

TEST_F(SystemKeychainTokenTest, AKeychainThatCannotOpenIsLoggedPerAttempt) {
  // A regular file where a folder is expected makes each attempt to open fail.
  std::ofstream(root_ / "file") << "not a folder";
  const SystemKeychainToken token(root_ / "file");
  token.store("secret-token");
  EXPECT_EQ(token.read(), std::nullopt);
  token.remove();
  const auto records = log_.records();
  // store reads first and then opens again; read and remove open once each.
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, Level::error);
    EXPECT_EQ(record.message,
              fmt::format("opening the System keychain: {}", keychain::kUnsafeFolder));
    // The stored text was "secret-token", so this catches a token leaking into the error line.
    EXPECT_EQ(record.message.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::tunnel_extension
