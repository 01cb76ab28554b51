// The move from 1.x against the user's keychain (gnome-keyring on a private session bus, or
// sealed files without one), with HOME and the defaults folder of the test's own.

#include "qv/desktop_shell/settings_migrate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <iterator>

#include "log_lines.hpp"
#include "native_stub.hpp"
#include "qv/desktop_native/native.hpp"
#include "user_keychain_fixture.hpp"

namespace qv::desktop_shell {
namespace {

namespace fs = std::filesystem;
using keychain::testing::PrivateSession;
using keychain::testing::TestFolder;
using qv::desktop_vpn::testing::LogLines;
using ::testing::Contains;

// Runs finish_1x_move and cleanup_1x_split against folders and a keychain of the test's own, then
// checks what they left in the keychain, the data folder, the defaults files and the log. The
// fixture points HOME and the XDG variables into its folder; a test then picks its keychain,
// plants 1.x data, runs the move and reads the results back. The keychain has to be picked before
// the first item is written, or the item lands in another one. The marker files in data_ carry the
// state from one start to the next, so a second call in a test stands for a second start.
constexpr const char* kGroup = "Q4K2P8ZT3N.com.quorvel.direct.vpn";
// Serves twice: as the name of a second defaults file in config_ and as the folder name under
// "Library/Group Containers".
constexpr const char* kSuite = "group.com.bransk.quorvel.direct.vpn";

// A missing file reads as an empty string, so a check that some text is absent would also pass if
// the whole file were gone. The tests pair such checks with one for text that must remain.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Folds the three outcomes into one value for EXPECT_EQ: no item is nullopt, a found item is its
// text, and an error becomes "failed " with the status. A keychain error therefore can't pass for
// a removed item.
std::optional<std::string> item(const char* service, const char* account) {
  auto read = desktop_native::keychain_read(service, account, kGroup);
  if (!read) return "failed " + std::to_string(read.error().status);
  return *read;
}

class MoveFrom1xTest : public ::testing::Test {
 protected:
  // Just config_ is created here. data_ stays missing, so the fresh install also shows that the
  // move makes the data folder itself.
  void SetUp() override {
    home_ = folder_.path() / "home";
    config_ = folder_.path() / "config";
    data_ = folder_.path() / "data";
    fs::create_directories(config_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder_.path() / "share").c_str(), 1);
  }

  // Gives the test a session bus and keyring of its own. It has to run before the first keychain
  // call of the test, and it is void because the gtest macros in it return without a value.
  void start_keyring() {
    session_.emplace(folder_.path() / "session");
    if (!session_->running()) GTEST_SKIP() << "dbus-daemon could not start";
    ASSERT_TRUE(session_->start_keyring()) << "gnome-keyring-daemon did not own the name";
    ::setenv("HOME", home_.c_str(), 1);  // the session gave the keyring a home of its own
  }

  // The entries go into the dict as raw plist XML, so a caller escapes them itself. Each call
  // replaces the whole file, so all keys of one domain belong in one call.
  void write_domain(const std::string& domain, const std::string& entries) {
    std::ofstream(config_ / (domain + ".plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries
        << "</dict></plist>\n";
  }
  void write_own_domain(const std::string& entries) {
    write_domain(*desktop_native::own_defaults_domain(), entries);
  }
  std::string own_domain() {
    return read(config_ / (*desktop_native::own_defaults_domain() + ".plist"));
  }
  // A marker counts by its existence; its content is not looked at.
  bool marked(std::string_view marker) const { return fs::exists(data_ / marker); }

  TestFolder folder_;
  // Declared after folder_, so it is destroyed first and the bus and keyring end before the folder
  // they run in is removed. It stays empty in a test that does without a keyring.
  std::optional<PrivateSession> session_;
  fs::path home_, config_, data_;
};

// With no 1.x data there is nothing to carry, yet both markers must appear, or later starts would
// search again. The exact log comparison also rules out any "carried over" line.
TEST_F(MoveFrom1xTest, AFreshInstallWritesBothMarkersInOneStart) {
  start_keyring();
  LogLines log;
  finish_1x_move(data_);
  EXPECT_TRUE(marked(kMigratedMarker));
  EXPECT_TRUE(marked(kCleanedUpMarker));
  EXPECT_FALSE(fs::exists(data_ / "messages.json"));
  EXPECT_EQ(item("com.quorvel.session", "token"), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"1.x's leftovers removed"});
}

// A 1.x user: the token becomes the session, the message state and language "messages.json",
// and every leftover of the user's own goes (a missing group file among them).
TEST_F(MoveFrom1xTest, ALegacyTokenAloneIsCarriedAndTheLeftoversGo) {
  start_keyring();
  // Both 1.x tokens are planted, but just the access token has a place in the new session. The
  // refresh token is there to be cleaned up.
  ASSERT_EQ(
      desktop_native::keychain_write("com.quorvel.direct.vpn", "access_token", kGroup, "1x-token"),
      0);
  ASSERT_EQ(desktop_native::keychain_write("com.quorvel.direct.vpn", "refresh_token", kGroup,
                                           "1x-refresh"),
            0);
  // Each entry exercises one rule: a language tag with a region, a switch that must survive, a
  // string where a boolean belongs, an upper-case id, a JSON state inside a string, and two
  // leftovers to delete.
  write_own_domain(
      "<key>language</key><string>fr-FR</string>"
      "<key>security.killSwitch</key><true/>"
      "<key>isDarkMode</key><string>dark</string>"
      "<key>appMessages.installId</key><string>0F0E0D0C-0B0A-4908-8706-050403020100</string>"
      "<key>appMessages.state</key><string>{\"dismissed\":[\"m1\"],\"reported\":[\"shown:m2\"],"
      "\"snoozed\":{\"m3\":0}}</string>"
      "<key>SystemExtensionApproved.x</key><true/>"
      "<key>vpn.tunnel.gatewayIP</key><string>10.0.0.1</string>");
  // "Other" stands beside the leftover key to show that the suite is edited key by key and not
  // deleted as a whole.
  write_domain(kSuite, "<key>SavedExcludedApps</key><string>x</string><key>Other</key><true/>");
  const auto group_file = home_ / "Library/Group Containers" / kSuite / "ExcludedApps.json";
  fs::create_directories(group_file.parent_path());
  std::ofstream(group_file) << "[]";

  LogLines log;
  finish_1x_move(data_);
  EXPECT_EQ(item("com.quorvel.session", "token"), "1x-token");
  // Compared byte for byte, so field order counts. The id is lower-cased, "shown:m2" turns into
  // "m2:shown", the snooze 0 is written as 978307200000 and so is converted rather than copied,
  // "fr-FR" shrinks to "fr", and lists absent from the old state come out empty.
  EXPECT_EQ(read(data_ / "messages.json"),
            R"({"installId":"0f0e0d0c-0b0a-4908-8706-050403020100","dismissed":["m1"],)"
            R"("snoozed":{"m3":978307200000},"shown":[],"notified":[],"reported":["m2:shown"],)"
            R"("seenAt":{},"locale":"fr"})");
  EXPECT_TRUE(marked(kMigratedMarker));
  EXPECT_TRUE(marked(kCleanedUpMarker));
  EXPECT_EQ(item("com.quorvel.direct.vpn", "access_token"), std::nullopt);
  EXPECT_EQ(item("com.quorvel.direct.vpn", "refresh_token"), std::nullopt);
  EXPECT_FALSE(fs::exists(group_file));
  const auto domain = own_domain();
  EXPECT_EQ(domain.find("SystemExtensionApproved.x"), std::string::npos);
  EXPECT_EQ(domain.find("vpn.tunnel.gatewayIP"), std::string::npos);
  // The kill switch setting must outlive the clean-up, and finding it also proves that the domain
  // file is still there for the two checks above.
  EXPECT_NE(domain.find("security.killSwitch"), std::string::npos);
  const auto suite = read(config_ / (std::string(kSuite) + ".plist"));
  EXPECT_EQ(suite.find("SavedExcludedApps"), std::string::npos);
  EXPECT_NE(suite.find("Other"), std::string::npos);
  const auto lines = log.lines();
  // A value of the wrong type is reported and replaced by its default; it does not stop the rest
  // of the move, as the markers show.
  EXPECT_THAT(lines, Contains("1.x migration: defaults `isDarkMode`: not a boolean, default used"));
  EXPECT_THAT(lines, Contains("1.x's sign-in carried over"));
  EXPECT_THAT(lines, Contains("messages.json carried over from 1.x"));
  EXPECT_THAT(lines, Contains("1.x's leftovers removed"));
  // The token is a secret, so no log line may contain it, whatever the wording of the line.
  for (const auto& line : lines) EXPECT_EQ(line.find("1x-token"), std::string::npos) << line;

  // Done once: a second start touches nothing.
  ASSERT_EQ(
      desktop_native::keychain_write("com.quorvel.direct.vpn", "access_token", kGroup, "again"), 0);
  // With the file gone, its absence after the second call shows that nothing was written again.
  // The session alone would say less, since an existing session also wins over a 1.x token.
  fs::remove(data_ / "messages.json");
  finish_1x_move(data_);
  EXPECT_EQ(item("com.quorvel.session", "token"), "1x-token");
  EXPECT_FALSE(fs::exists(data_ / "messages.json"));
}

// Newer data wins: 2.0's session and an existing "messages.json" stay; the 1.x item still goes.
TEST_F(MoveFrom1xTest, TwoPointZeroDataWins) {
  start_keyring();
  ASSERT_EQ(
      desktop_native::keychain_write("com.quorvel.direct.vpn", "access_token", kGroup, "1x-token"),
      0);
  // Both generations of the sign-in exist at once, as after a sign-in to 2.0 before the move had
  // finished.
  ASSERT_EQ(desktop_native::keychain_write("com.quorvel.session", "token", kGroup, "2.0-token"), 0);
  write_own_domain("<key>appMessages.state</key><string>{\"shown\":[\"m1\"]}</string>");
  fs::create_directories(data_);
  std::ofstream(data_ / "messages.json") << "{\"shown\":[\"mine\"]}";

  finish_1x_move(data_);
  EXPECT_EQ(item("com.quorvel.session", "token"), "2.0-token");
  // The 1.x state holds "m1" and the file "mine"; the file must stay as it was, with no merging of
  // the two lists.
  EXPECT_EQ(read(data_ / "messages.json"), "{\"shown\":[\"mine\"]}");
  EXPECT_EQ(item("com.quorvel.direct.vpn", "access_token"), std::nullopt);
  EXPECT_TRUE(marked(kMigratedMarker));
  EXPECT_TRUE(marked(kCleanedUpMarker));
}

// A keychain that cannot read the 1.x item: nothing written, no marker; the next start retries.
TEST_F(MoveFrom1xTest, AKeychainFailureWritesNoMarkerAndTheNextStartRetries) {
  // Without a session bus the keychain falls back to sealed files, which a test can damage on
  // disk.
  keychain::testing::leave_session_bus(folder_.path() / "runtime");
  ASSERT_EQ(
      desktop_native::keychain_write("com.quorvel.direct.vpn", "access_token", kGroup, "1x-token"),
      0);
  // Built from the environment that SetUp set, so the folder lies inside the test's own tree.
  const auto place = keychain::SealedFilesPlace::from_environment();
  ASSERT_TRUE(place);
  std::vector<fs::path> items;
  for (const auto& entry : fs::directory_iterator(place->folder)) items.push_back(entry.path());
  // One item was written, so one file is expected; this makes sure that items[0] is the 1.x token
  // before it is damaged.
  ASSERT_EQ(items.size(), 1u);
  const auto sealed = read(items[0]);
  // Keeping the first 20 bytes leaves a file that exists but can't be opened, which is a failure
  // and not a missing item. The temporary stream closes at the end of the statement, so the short
  // file is on disk before the move reads it.
  std::ofstream(items[0], std::ios::binary | std::ios::trunc) << sealed.substr(0, 20);

  LogLines log;
  finish_1x_move(data_);
  EXPECT_FALSE(marked(kMigratedMarker));
  EXPECT_FALSE(marked(kCleanedUpMarker));
  // One line means that the clean-up did not report either. It is an ASSERT because the next lines
  // index into the vector.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("1.x's sign-in: the Keychain answered "));
  EXPECT_THAT(log.lines()[0], ::testing::EndsWith("; tried again at the next start"));

  // Putting the saved bytes back makes the item readable again. The second call runs in the same
  // process, so it also shows that the failure is not remembered there.
  std::ofstream(items[0], std::ios::binary | std::ios::trunc) << sealed;
  finish_1x_move(data_);
  EXPECT_TRUE(marked(kMigratedMarker));
  EXPECT_TRUE(marked(kCleanedUpMarker));
  EXPECT_EQ(item("com.quorvel.session", "token"), "1x-token");
}

// The split clean-up's answer decides its marker.
class CleanupNative final : public native_vpn::testing::NativeStub {
 public:
  explicit CleanupNative(std::int32_t code) : code_(code) {}
  // Answers at once, so that a caller waiting for the completion is not left hanging.
  void send(std::string, native_vpn::Completion done) override { done.complete(1); }
  // Completes before it returns, with the code given at construction. Code 0 goes with the success
  // text and any other code with "load failed"; the test expects either text in the log line.
  void cleanup_1x(native_vpn::Completion done) override {
    ++calls;
    done.complete(code_, code_ == 0 ? "1 configuration(s) of 1.x cleaned up" : "load failed");
  }
  int calls = 0;

 private:
  std::int32_t code_;
};

TEST_F(MoveFrom1xTest, TheSplitCleanUpIsRememberedOnlyAfterSuccess) {
  // Stands for one start: a new stub and bridge each time, so the returned count belongs to this
  // run alone and just the marker in data_ links the runs.
  const auto run = [&](std::int32_t code) {
    auto native = std::make_shared<CleanupNative>(code);
    auto bridge = std::make_shared<native_vpn::NativeBridge>(native);
    asio::io_context context;
    auto done = asio::co_spawn(context, cleanup_1x_split(data_, bridge), asio::use_future);
    // Returns once the coroutine has no work left. The get() after it then doesn't block, and it
    // rethrows an exception from the coroutine instead of losing it.
    context.run();
    done.get();
    return native->calls;
  };
  LogLines log;
  // Code 7 leaves no marker, so the next run calls the native side again. Code 0 writes it, and
  // the third run then makes 0 calls.
  EXPECT_EQ(run(7), 1);
  EXPECT_FALSE(marked(kCleanedUpSplitMarker));
  EXPECT_EQ(run(0), 1);
  EXPECT_TRUE(marked(kCleanedUpSplitMarker));
  EXPECT_EQ(run(0), 0);
  // Two lines for three runs: the run that finds the marker is silent.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "1.x's split tunnelling: load failed; tried again at the next start",
                             "1.x's split tunnelling: 1 configuration(s) of 1.x cleaned up"}));
}

}  // namespace
}  // namespace qv::desktop_shell
