// The user's keychain: one contract on both backends (sealed files without a session bus, the
// Secret Service of a gnome-keyring-daemon on the test's own bus), the sealed files' own
// promises, a Secret Service that never answers, a keyring that stays locked, and a file item
// moving over.

#include "qv/keychain/user_keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "user_keychain_fixture.hpp"

namespace qv::keychain::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keychain is never told which backend to use. It finds out from the session: no bus leads to
// files, a bus with a Secret Service leads to that service.
enum class Backend { files, secret_service };

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::files ? "SealedFiles" : "SecretService";
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, not as a failure.
std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The error code keeps a folder that does not exist from throwing. It gives an empty list, so
// tests can check that nothing was written even where the folder was never made.
std::vector<fs::path> item_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) files.push_back(entry.path());
  return files;
}

class UserKeychainTest : public ::testing::Test {
 protected:
  // None of these folders exists when a test begins, so the first write has to create every level.
  // Data and key lie in separate trees, which lets a test lose one and keep the other.
  SealedFilesPlace place() const {
    return {.folder = folder_.path() / "data" / "quorvel" / "keychain",
            .key_file = folder_.path() / "config" / "quorvel" / "keychain.key"};
  }

  // The keychain refers to the environment as it is at this point, so a test sets up or leaves its
  // bus first. Only the test with a silent service shortens the time-out.
  std::unique_ptr<UserKeychain> open(std::chrono::milliseconds time_out = 20s) {
    return std::make_unique<UserKeychain>(clock_, UserKeychainOptions{place(), time_out});
  }

  // The data found, or the status.
  static std::pair<Status, std::string> find(UserKeychain& keychain, const ItemKey& key) {
    // Each call runs to its end on an io_context of its own, so the helpers are plain blocking
    // calls. A failure gives an empty text next to its status, which is why table rows for absent
    // items expect "".
    auto found = run(keychain.find(key));
    if (!found) return {found.error(), ""};
    return {kUserSuccess, std::string(bytes_view(*found))};
  }
  static Status put(UserKeychain& keychain, const ItemKey& key, std::string_view data) {
    auto stored = run(keychain.put(key, base::SecureString(data)));
    return stored ? kUserSuccess : stored.error();
  }
  static Status remove(UserKeychain& keychain, const ItemKey& key) {
    auto removed = run(keychain.remove(key));
    return removed ? kUserSuccess : removed.error();
  }

  TestFolder folder_;
  base::SteadyClock clock_;
};

// ---- One contract, both backends ----

class UserKeychainContractTest : public UserKeychainTest,
                                 public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    // The environment must be settled here, before the test body opens its keychain.
    if (GetParam() == Backend::files) {
      leave_session_bus(folder_.path() / "runtime");
      return;
    }
    session_.emplace(folder_.path() / "session");
    // The skip also keeps the test body from running. A missing bus daemon only skips the test,
    // but a keyring that does not come up on a running bus fails it.
    if (!session_->running()) GTEST_SKIP() << "dbus-daemon could not start";
    ASSERT_TRUE(session_->start_keyring()) << "gnome-keyring-daemon did not own the name";
  }

  // Empty for the files backend. As a member of the derived class it is destroyed before folder_,
  // so the daemons have ended by the time their folder is removed.
  std::optional<PrivateSession> session_;
};

enum class Op { find, put, remove };

// One call and its expected outcome. A row relies on what the rows before it left in the keychain,
// so their order matters.
struct Step {
  const char* what;
  Op op;
  ItemKey key;
  std::string data;  // put: the data; find: the text expected
  Status status;     // expected
};

// The parts are service, account and access group. The first three keys differ in the group alone,
// so only the group can keep their items apart. kOldToken shares kToken's group but differs in the
// other two parts, and it must be defined after kToken because it copies from it.
const ItemKey kToken{"com.quorvel.session", "token", "Q4K2P8ZT3N.com.quorvel.direct.vpn"};
const ItemKey kOtherGroup{"com.quorvel.session", "token", "another.group"};
const ItemKey kNoGroup{"com.quorvel.session", "token", ""};
const ItemKey kOldToken{"com.quorvel.direct.vpn", "access_token", kToken.access_group};

TEST_P(UserKeychainContractTest, KeepsTheContractOfTheKeychainCalls) {
  const Step steps[] = {
      {"absent item", Op::find, kToken, "", kUserItemAbsent},
      {"deleting an absent item", Op::remove, kToken, "", kUserSuccess},
      {"added", Op::put, kToken, "first-token", kUserSuccess},
      {"read back", Op::find, kToken, "first-token", kUserSuccess},
      {"replaced", Op::put, kToken, "second-token", kUserSuccess},
      {"the new value", Op::find, kToken, "second-token", kUserSuccess},
      {"another access group does not see it", Op::find, kOtherGroup, "", kUserItemAbsent},
      {"nor does no group", Op::find, kNoGroup, "", kUserItemAbsent},
      {"another group's own item", Op::put, kOtherGroup, "other-group", kUserSuccess},
      {"leaves the first alone", Op::find, kToken, "second-token", kUserSuccess},
      {"and reads its own", Op::find, kOtherGroup, "other-group", kUserSuccess},
      {"deleted", Op::remove, kToken, "", kUserSuccess},
      {"gone", Op::find, kToken, "", kUserItemAbsent},
      {"deleted twice", Op::remove, kToken, "", kUserSuccess},
      {"the other group's item stays", Op::find, kOtherGroup, "other-group", kUserSuccess},
      {"data that is not UTF-8", Op::put, kOldToken, "\xff\xfe\x80token", kUserSuccess},
      {"reads as an empty text", Op::find, kOldToken, "", kUserSuccess},
      {"empty data", Op::put, kOldToken, "", kUserSuccess},
      {"reads as an empty text too", Op::find, kOldToken, "", kUserSuccess},
  };
  // One keychain serves all the steps, so each find sees the effect of the writes and deletes
  // before it.
  auto keychain = open();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.op) {
      case Op::find: {
        const auto [status, text] = find(*keychain, step.key);
        EXPECT_EQ(status, step.status);
        // Checked for failures as well: an absent item must not come with any text.
        EXPECT_EQ(text, step.data);
        break;
      }
      case Op::put:
        EXPECT_EQ(put(*keychain, step.key, step.data), step.status);
        break;
      case Op::remove:
        EXPECT_EQ(remove(*keychain, step.key), step.status);
        break;
    }
  }
  // Each backend kept the items to itself, one per key.
  const std::size_t kept = 2;
  // kToken was deleted, which leaves kOtherGroup and kOldToken. The latter was last written with
  // empty data and still counts as an item: empty is not the same as absent. Being written twice,
  // it must also not have left two entries.
  if (GetParam() == Backend::files) {
    EXPECT_EQ(item_files(place().folder).size(), kept);
  } else {
    // With a Secret Service present nothing may reach the files, not even as a second copy.
    EXPECT_TRUE(item_files(place().folder).empty());
    EXPECT_EQ(secret_service_item_count(), static_cast<int>(kept));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, UserKeychainContractTest,
                         ::testing::Values(Backend::files, Backend::secret_service), backend_name);

// ---- Sealed files ----

class SealedFilesTest : public UserKeychainTest {
 protected:
  // Without a bus the keychain has only the files to turn to, so these tests need no daemon.
  void SetUp() override { leave_session_bus(folder_.path() / "runtime"); }
};

TEST_F(SealedFilesTest, FilesHoldNoSecretBytesAndOnlyTheUserMayOpenThem) {
  auto keychain = open();
  const std::string secret = "eyJhbGciOiJFUzI1NiJ9.a-very-recognisable-secret";
  ASSERT_EQ(put(*keychain, kToken, secret), kUserSuccess);

  // These folders were made by the write itself, so the modes are the keychain's own choice.
  EXPECT_EQ(mode_of(place().folder), 0700u);
  EXPECT_EQ(mode_of(place().key_file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(place().key_file), 0600u);
  EXPECT_EQ(fs::file_size(place().key_file), 32u);
  const auto files = item_files(place().folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
  // Neither the secret nor the item's names are in the clear, in any file.
  for (const auto& file : {files[0], place().key_file}) {
    const auto bytes = contents_of(file);
    // The short piece "a-very" would also reveal a secret that was stored only in part or split
    // up.
    for (std::string_view clear : {std::string_view(secret), std::string_view("a-very"),
                                   std::string_view("com.quorvel.session")}) {
      EXPECT_EQ(bytes.find(clear), std::string::npos) << file << " holds " << clear;
    }
    // The file's name counts as well: a folder listing must not tell which service an item belongs
    // to.
    EXPECT_EQ(files[0].string().find("quorvel.session"), std::string::npos);
  }
}

TEST_F(SealedFilesTest, AnyChangedByteMakesABadItemAndAWriteMendsIt) {
  auto keychain = open();
  ASSERT_EQ(put(*keychain, kToken, "the token"), kUserSuccess);
  // The single item makes the first entry the right one; at() throws if the write left no file.
  const auto file = item_files(place().folder).at(0);
  const auto sealed = contents_of(file);
  // Magic, key identifier, nonce, sealed bytes, tag.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{6}, std::size_t{15}, sealed.size() / 2, sealed.size() - 1}) {
    SCOPED_TRACE(at);
    // Each round starts again from the intact bytes, so exactly one byte is wrong at a time and no
    // earlier change can cause the result.
    auto changed = sealed;
    // Flipping the lowest bit always gives a different byte, whatever the value was.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
    // A changed key identifier also counts as damage while the key file is in place. Only a lost
    // key makes items absent.
    EXPECT_EQ(find(*keychain, kToken).first, kBadItem);
  }
  // A file cut to 20 bytes has to be refused as a bad item too, like one of full length with a
  // wrong byte.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << sealed.substr(0, 20);
  EXPECT_EQ(find(*keychain, kToken).first, kBadItem);
  // The bad item is neither absent nor stuck: a write replaces it, a delete removes it.
  ASSERT_EQ(put(*keychain, kToken, "a new token"), kUserSuccess);
  EXPECT_EQ(find(*keychain, kToken), std::make_pair(kUserSuccess, std::string("a new token")));
  // The delete must leave a plain absent item behind, not a damaged one.
  EXPECT_EQ(remove(*keychain, kToken), kUserSuccess);
  EXPECT_EQ(find(*keychain, kToken).first, kUserItemAbsent);
}

TEST_F(SealedFilesTest, ALostKeyFileLosesItsItemsAndTheNextWriteStartsAfresh) {
  auto keychain = open();
  ASSERT_EQ(put(*keychain, kToken, "token"), kUserSuccess);
  ASSERT_EQ(put(*keychain, kOldToken, "old token"), kUserSuccess);
  // Kept to show later that the new key differs and was not derived again from something that
  // stayed the same.
  const auto old_key = contents_of(place().key_file);
  // The keychain stays open while its key file goes, so the next find must notice the loss and not
  // go on with a key it read before.
  fs::remove(place().key_file);

  // Unreadable for good: absent, so the app starts signed out rather than not at all.
  EXPECT_EQ(find(*keychain, kToken).first, kUserItemAbsent);
  EXPECT_EQ(find(*keychain, kOldToken).first, kUserItemAbsent);

  // This write has to make a new key first. Items sealed with the old one can then never be opened
  // again.
  ASSERT_EQ(put(*keychain, kToken, "token after"), kUserSuccess);
  EXPECT_NE(contents_of(place().key_file), old_key);
  EXPECT_EQ(find(*keychain, kToken), std::make_pair(kUserSuccess, std::string("token after")));
  // The new key must not turn the old item into a bad one: it stays absent.
  EXPECT_EQ(find(*keychain, kOldToken).first, kUserItemAbsent);
  EXPECT_EQ(item_files(place().folder).size(), 1u) << "the lost key's files are dropped";

  // A key file that is not a key counts as lost too.
  std::ofstream(place().key_file, std::ios::trunc) << "short";
  // "short" is 5 bytes where a key has 32. The item written just before is lost with its key.
  EXPECT_EQ(find(*keychain, kToken).first, kUserItemAbsent);
}

TEST_F(SealedFilesTest, DataTooLargeToReadBackIsRefusedAndKeepsTheOldItem) {
  auto keychain = open();
  ASSERT_EQ(put(*keychain, kToken, "token"), kUserSuccess);
  // 2 << 20 is 2,097,152 bytes, or 2 MiB. The refusal has to come before the stored file is
  // touched, as the next find still expects the old token.
  EXPECT_EQ(put(*keychain, kToken, std::string(2 << 20, 'x')), system_failure(EFBIG));
  EXPECT_EQ(find(*keychain, kToken), std::make_pair(kUserSuccess, std::string("token")));
}

TEST_F(SealedFilesTest, AFolderThatIsALinkIsRefused) {
  // The link's target exists, so a write that followed the link could succeed. The folder must
  // still be empty at the end to show that none did.
  fs::create_directories(folder_.path() / "elsewhere");
  // The link needs its parent folder, which no write has created yet.
  fs::create_directories(place().folder.parent_path());
  fs::create_directory_symlink(folder_.path() / "elsewhere", place().folder);
  auto keychain = open();
  // Opening the keychain reports nothing; the refusal comes with the first write.
  EXPECT_EQ(put(*keychain, kToken, "token"), kUnsafeFolder);
  EXPECT_TRUE(fs::is_empty(folder_.path() / "elsewhere"));
}

TEST_F(SealedFilesTest, ThePlaceFollowsTheXdgFoldersOrHome) {
  const auto home = folder_.path() / "home";
  struct Case {
    // Null and "" are different cases: null removes the variable, "" sets it to an empty value.
    // Both must lead to the folder under HOME.
    const char* data_home;  // nullptr: unset
    const char* config_home;
    fs::path folder;
    fs::path key_file;
  };
  const Case cases[] = {
      {nullptr, nullptr, home / ".local/share/quorvel/keychain",
       home / ".config/quorvel/keychain.key"},
      {"/xdg/data", "/xdg/config", "/xdg/data/quorvel/keychain",
       "/xdg/config/quorvel/keychain.key"},
      // A relative XDG path is no XDG path.
      {"relative", "", home / ".local/share/quorvel/keychain",
       home / ".config/quorvel/keychain.key"},
  };
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.folder);
    for (auto [name, value] : {std::pair{"XDG_DATA_HOME", each.data_home},
                               std::pair{"XDG_CONFIG_HOME", each.config_home}}) {
      // Unset explicitly, so that no value from the case before or from the caller's environment
      // carries over.
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    const auto found = SealedFilesPlace::from_environment();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->folder, each.folder);
    EXPECT_EQ(found->key_file, each.key_file);
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // XDG_CONFIG_HOME is still "" from the last case, so neither variable nor HOME names a folder.
  // The result is then empty and not some path relative to the working folder.
  EXPECT_FALSE(SealedFilesPlace::from_environment().has_value());
}

// ---- Secret Service ----

class SecretServiceTest : public UserKeychainTest {
 protected:
  // Starts the bus alone. Each test decides what owns the Secret Service name on it, and when.
  void SetUp() override {
    session_.emplace(folder_.path() / "session");
    if (!session_->running()) GTEST_SKIP() << "dbus-daemon could not start";
  }

  std::optional<PrivateSession> session_;
};

TEST_F(SecretServiceTest, AServiceThatNeverAnswersIsAnErrorInTimeNotAbsence) {
  ASSERT_TRUE(session_->start_silent_owner());
  // The time-out is 1 s here, so the three calls should take about 3 s together.
  auto keychain = open(1s);
  const auto started = std::chrono::steady_clock::now();
  // Absence would look to the caller like being signed out, although the item may well exist.
  EXPECT_EQ(find(*keychain, kToken).first, kNoAnswer);
  EXPECT_EQ(put(*keychain, kToken, "token"), kNoAnswer);
  EXPECT_EQ(remove(*keychain, kToken), kNoAnswer);
  // Three calls of 1 s each, far below D-Bus's own 25 s wait for one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(item_files(place().folder).empty()) << "no fallback to files";
}

// The login keyring locked and its unlock prompt never answered with a password (the user
// cancelled it; here no prompter can show it): the write is refused as locked, not as a failure
// of the service, and goes to no file either.
TEST_F(SecretServiceTest, AKeyringThatStaysLockedRefusesTheWriteAsLocked) {
  ASSERT_TRUE(session_->start_keyring());
  // start_keyring leaves the keyring unlocked, so it has to be locked before the write. The
  // assertion makes sure that kLocked has a real cause.
  ASSERT_TRUE(lock_default_collection());
  auto keychain = open();
  // The keychain has its usual 20 s, so a prompt that cannot be shown must end the call before
  // that; waiting it out would give another status.
  EXPECT_EQ(put(*keychain, kToken, "token"), kLocked);
  EXPECT_TRUE(item_files(place().folder).empty()) << "no fallback to files";
}

TEST_F(SecretServiceTest, AFileItemIsReadUntilItsNextWriteMovesItOver) {
  // First a session with no Secret Service on its bus: the item goes to a file.
  // (No service file can start one: the name is checked by the bus's activatable names.)
  const auto runtime = folder_.path() / "no-bus";
  // Saved first because leave_session_bus clears the variable. The bus daemon itself runs on and
  // is used again below.
  const auto address = std::string(::getenv("DBUS_SESSION_BUS_ADDRESS"));
  leave_session_bus(runtime);
  {
    // The inner scope ends this keychain before the bus comes back, so the second one starts with
    // the new environment.
    auto keychain = open();
    ASSERT_EQ(put(*keychain, kToken, "kept in a file"), kUserSuccess);
    ASSERT_EQ(put(*keychain, kOldToken, "old, in a file"), kUserSuccess);
  }
  // Both items must really be in files, or the checks below would prove nothing about moving.
  ASSERT_EQ(item_files(place().folder).size(), 2u);

  // Then the session bus with the keyring.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ASSERT_TRUE(session_->start_keyring());
  auto keychain = open();
  // The keyring holds nothing yet, so this text can only come from the file. Reading does not need
  // to move it.
  EXPECT_EQ(find(*keychain, kToken), std::make_pair(kUserSuccess, std::string("kept in a file")));
  ASSERT_EQ(put(*keychain, kToken, "moved over"), kUserSuccess);
  // Two files become one: only the item written is moved, and kOldToken stays in its file.
  EXPECT_EQ(item_files(place().folder).size(), 1u) << "the written item's file is gone";
  // The file is gone, so this value comes from the Secret Service.
  EXPECT_EQ(find(*keychain, kToken), std::make_pair(kUserSuccess, std::string("moved over")));

  // A delete clears both places.
  EXPECT_EQ(remove(*keychain, kOldToken), kUserSuccess);
  EXPECT_TRUE(item_files(place().folder).empty());
  EXPECT_EQ(find(*keychain, kOldToken).first, kUserItemAbsent);
  // kToken now lives in the service alone, so this covers the other place.
  EXPECT_EQ(remove(*keychain, kToken), kUserSuccess);
  EXPECT_EQ(find(*keychain, kToken).first, kUserItemAbsent);
}

}  // namespace
}  // namespace qv::keychain::testing
