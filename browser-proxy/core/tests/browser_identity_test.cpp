/*
 * Tests a store that keeps a token, a device key and named lease keys in one JSON file, and the
 * description of the machine it runs on. The store tests work in a temporary folder of their own
 * and read, plant or replace the file directly between calls. They pin two different outcomes: a
 * file that cannot be understood counts as empty and is replaced at the next write, while a
 * well-formed file whose key does not rebuild is left as it is.
 */
#include "qv/browser_core/browser_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "qv/browser_core/device_identity.hpp"

namespace qv::browser_core {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it must be writable and not a pointer to
    // a literal.
    char pattern[] = "/tmp/qv-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    identity_ = std::make_shared<BrowserIdentity>(dir_ / "identity.json", true);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file_text() const {
    std::ifstream in(dir_ / "identity.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  nlohmann::json file_json() const { return nlohmann::json::parse(file_text()); }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next line reads the file.
  void put_file(const std::string& text) const { std::ofstream(dir_ / "identity.json") << text; }
  fs::file_time_type stamp() const { return fs::last_write_time(dir_ / "identity.json"); }
  // Only identity.json: no temporary file stays behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    return out;
  }

  fs::path dir_;
  std::shared_ptr<BrowserIdentity> identity_;
};

TEST_F(IdentityTest, MissingFileHasNoTokenAndTheFirstDeviceKeyMakesIt) {
  EXPECT_FALSE(identity_->token());
  EXPECT_FALSE(fs::exists(dir_ / "identity.json"));
  auto key = identity_->deviceKey();
  ASSERT_TRUE(key);
  const auto stored = file_json();
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at("leaseKeys"), nlohmann::json::object());
  EXPECT_EQ(stored.at("deviceKey").at("kind"), "software");
  EXPECT_EQ(fs::status(dir_ / "identity.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // No space means compact JSON, the form that the exact text comparisons in the next tests
  // expect.
  EXPECT_EQ(file_text().find(' '), std::string::npos);
  auto again = identity_->deviceKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->thumbprint(), key->thumbprint());
  EXPECT_EQ(names(), std::vector<std::string>{"identity.json"});
}

TEST_F(IdentityTest, TokenIsSetAndRemoved) {
  ASSERT_TRUE(identity_->setToken(base::SecureString("tok\"en")));
  ASSERT_TRUE(identity_->token());
  EXPECT_EQ(identity_->token()->view(), "tok\"en");
  ASSERT_TRUE(identity_->setToken(std::nullopt));
  EXPECT_FALSE(identity_->token());
  // Removal drops the token's key instead of writing null. leaseKeys stays even when empty,
  // because a file without it counts as unreadable.
  EXPECT_EQ(file_text(), R"({"leaseKeys":{}})");
}

TEST_F(IdentityTest, UnreadableFilesCountAsEmpty) {
  // One bad part spoils the whole file. The first text holds a readable token, yet without
  // "leaseKeys" it is ignored, and the next write discards its device key as well.
  const char* files[] = {
      R"({"token":"old","deviceKey":{"kind":"software","data":"AAAA"}})",  // no "leaseKeys"
      "not json",
      R"({"token":5,"leaseKeys":{}})",
      R"({"leaseKeys":{"n":{"kind":"tpm","data":"AAAA"}}})",
      R"({"leaseKeys":{"n":{"kind":"software","data":"***"}}})",
      "[]",
  };
  for (const char* text : files) {
    put_file(text);
    EXPECT_FALSE(identity_->token()) << text;
    ASSERT_TRUE(identity_->setToken(base::SecureString("new"))) << text;
    EXPECT_EQ(file_text(), R"({"token":"new","leaseKeys":{}})") << text;
  }
}

TEST_F(IdentityTest, StoredKeyThatDoesNotRebuildFailsAndStays) {
  // 32 zero bytes are no scalar.
  const std::string text =
      R"({"deviceKey":{"kind":"software","data":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},"leaseKeys":{}})";
  put_file(text);
  // The file parses, so it does not count as empty. A new key would change the device's thumbprint
  // unnoticed, so the call fails instead. The second call and the text comparison show that the
  // first one put no replacement in the file.
  EXPECT_FALSE(identity_->deviceKey());
  EXPECT_FALSE(identity_->deviceKey());
  EXPECT_EQ(file_text(), text);
}

TEST_F(IdentityTest, LeaseKeysComeAndGoAndUntouchedFilesStayUnwritten) {
  auto a = identity_->leaseKey("a");
  auto b = identity_->leaseKey("b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->thumbprint(), b->thumbprint());
  auto a_again = identity_->leaseKey("a");
  ASSERT_TRUE(a_again);
  EXPECT_EQ(a_again->thumbprint(), a->thumbprint());

  const std::string before = file_text();
  // Moving the time back an hour makes a rewrite show even where file times are coarse. The stamp
  // is then read back, since the file system may round it.
  fs::last_write_time(dir_ / "identity.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto old_stamp = stamp();
  identity_->dropLeaseKey("missing");
  // "c" has no key: retaining it neither makes one nor counts as a change.
  identity_->retainLeaseKeys({"a", "b", "c"});
  EXPECT_EQ(stamp(), old_stamp);
  EXPECT_EQ(file_text(), before);

  identity_->retainLeaseKeys({"b"});
  EXPECT_EQ(file_json().at("leaseKeys").size(), 1u);
  EXPECT_TRUE(file_json().at("leaseKeys").contains("b"));
  identity_->dropLeaseKey("b");
  EXPECT_EQ(file_json().at("leaseKeys"), nlohmann::json::object());
  identity_->erase();
  EXPECT_FALSE(fs::exists(dir_ / "identity.json"));
  identity_->erase();  // a missing file is fine
}

TEST_F(IdentityTest, WriteFailureHasTheTextAndLeavesNothingBehind) {
  fs::remove_all(dir_ / "identity.json");
  fs::create_directory(dir_ / "identity.json");  // rename cannot replace a folder
  auto set = identity_->setToken(base::SecureString("t"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "Unable to save the browser protection identity.");
  EXPECT_EQ(names(), std::vector<std::string>{"identity.json"});
  // A new key that cannot be saved is not handed out, as the next call could not find it again.
  EXPECT_FALSE(identity_->deviceKey());
}

TEST_F(IdentityTest, OwnContainerNarrowsTheFolderAndRefusesALink) {
  const fs::path folder = dir_ / "var" / "browser-proxy";
  fs::create_directories(folder);
  // The folder is opened to everyone first, so the check for owner-only access below shows a real
  // narrowing.
  fs::permissions(folder, fs::perms::all);
  auto identity = BrowserIdentity::inOwnContainer(folder);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->file(), folder / "identity.json");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directory_symlink(folder, dir_ / "link");
  EXPECT_FALSE(BrowserIdentity::inOwnContainer(dir_ / "link"));
  // Giving a folder to another user takes root rights, so this part is skipped for other users.
  if (::geteuid() == 0) {
    fs::create_directory(dir_ / "theirs");
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(BrowserIdentity::inOwnContainer(dir_ / "theirs"));
  }
}

TEST_F(IdentityTest, IdentityFileThroughALinkIsNotRead) {
  put_file(R"({"token":"t","leaseKeys":{}})");
  fs::rename(dir_ / "identity.json", dir_ / "elsewhere.json");
  fs::create_symlink(dir_ / "elsewhere.json", dir_ / "identity.json");
  // The content behind the link is a valid file, so the missing token is due to the link alone.
  EXPECT_FALSE(identity_->token());
}

TEST(DeviceIdentityTest, FingerprintOsAndName) {
  char pattern[] = "/tmp/qv-machine-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  const auto info = DeviceIdentity::current("3.1.0", dir / "machine-id");
  EXPECT_EQ(info.fingerprint.size(), 64u);
  EXPECT_EQ(info.hardwareId, info.fingerprint.substr(0, 32));
  EXPECT_EQ(info.appVersion, "3.1.0");
  EXPECT_TRUE(info.osInfo.starts_with("macOS "));
  EXPECT_TRUE(info.deviceName.starts_with("Safari on "));

  const auto missing = DeviceIdentity::current("3.1.0", dir / "none");
  // The lambda creates the empty file and closes it before current reads it.
  const auto empty_file = [&] {
    std::ofstream(dir / "empty");
    return DeviceIdentity::current("3.1.0", dir / "empty");
  }();
  EXPECT_NE(missing.fingerprint, info.fingerprint);
  EXPECT_EQ(missing.fingerprint, empty_file.fingerprint);
  // The SHA-256 of "com.hollin.quorvel.safari:unknown": every such machine shares it.
  EXPECT_EQ(missing.fingerprint,
            "e7e01e513f92a3eacb22085357ff5eac3529918f00a69935ac7c09a30763aa6e");
  fs::remove_all(dir);

  // The version is read up to the first part that is no number, and missing parts become 0:
  // "6.8-rc1" gives 6.8.0 and an empty text gives 0.0.0.
  const std::pair<const char*, const char*> releases[] = {
      {"6.1.0-18-amd64", "macOS 6.1.0"}, {"5.15.2", "macOS 5.15.2"}, {"6.8", "macOS 6.8.0"},
      {"6.8-rc1", "macOS 6.8.0"},        {"", "macOS 0.0.0"},
  };
  for (const auto& [release, text] : releases) {
    EXPECT_EQ(DeviceIdentity::os_info_of_release(release), text) << release;
  }
}

}  // namespace
}  // namespace qv::browser_core
