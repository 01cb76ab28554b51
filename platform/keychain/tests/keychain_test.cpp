/*
 * Exercises Keychain against a real folder under the temporary directory, new for each test. Items
 * go in through put and are then checked from two sides: through find and remove, and by looking
 * straight at the files and modes the store leaves on disk. Several tests also change those files
 * or folders between two calls, to see how the store reacts to damage, links, loose modes and a
 * foreign owner. The tests share no state, so they can run in any order.
 */
#include "qv/keychain/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::keychain {
namespace {

namespace fs = std::filesystem;

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer. root_ is set
    // only once the folder exists.
    std::string pattern = (fs::temp_directory_path() / "qv-keychain-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  Keychain open_store() {
    // The store gets a subfolder, so a test can put files and links beside it under root_.
    auto store = Keychain::open(root_ / "keychain");
    EXPECT_TRUE(store.has_value());
    return *store;
  }

  static Item item(std::string service, std::string account, std::string group,
                   std::string_view secret) {
    // The span takes the view's length, so no terminating zero becomes part of the secret.
    return Item{.key = {std::move(service), std::move(account), std::move(group)},
                .label = "Label",
                .data = base::SecureBuffer(std::span(
                    reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()))};
  }

  static std::string text_of(const Item& item) {
    return {reinterpret_cast<const char*>(item.data.data()), item.data.size()};
  }

  static mode_t mode_of(const fs::path& path) {
    // lstat describes the path itself and never the target of a link. The mask keeps the set-id
    // and sticky bits too, so a stray one fails the comparison.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(KeychainTest, ItemsRoundTripInRootOnlyFilesAndReplaceInPlace) {
  auto store = open_store();
  EXPECT_EQ(mode_of(store.folder()), 0700u);
  ASSERT_TRUE(store.put(item("svc", "acct", "group", "first")).has_value());
  ASSERT_TRUE(store.put(item("svc", "acct", "group", "second")).has_value());

  auto found = store.find({"svc", "acct", "group"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(text_of(*found), "second");
  EXPECT_EQ(found->label, "Label");

  // One item file, no temporary left behind, readable only by its owner.
  std::vector<fs::path> files(fs::directory_iterator(store.folder()), fs::directory_iterator());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".item");
  EXPECT_EQ(mode_of(files[0]), 0600u);
}

TEST_F(KeychainTest, EveryKeyPartSeparatesItemsAndNoneBecomesAPath) {
  auto store = open_store();
  // The second to fourth items each differ from the first in just one part. The last one joins to
  // the same text as the first: "svc" + "acct" and "svca" + "cct" are both "svcacct".
  const Item items[] = {item("svc", "acct", "group", "a"), item("svc", "acct", "other", "b"),
                        item("svc", "other", "group", "c"), item("other", "acct", "group", "d"),
                        item("../../escape", "/etc/passwd", "", "e"),
                        // Shifting text between parts must not give the same key.
                        item("svca", "cct", "group", "f")};
  for (const auto& each : items) ASSERT_TRUE(store.put(each).has_value());
  for (const auto& each : items) {
    auto found = store.find(each.key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->data, each.data.span());
  }
  // Six items must give six entries directly in the folder: a shared name or a file written
  // elsewhere would lower the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.folder()), fs::directory_iterator()),
            std::ssize(items));
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST_F(KeychainTest, MissingItemsAndDamagedFilesAreTold) {
  auto store = open_store();
  // Removing a missing item is an error here, whereas the user keychain's remove reports success
  // for it.
  EXPECT_EQ(store.find({"svc", "acct", ""}).error(), kItemNotFound);
  EXPECT_EQ(store.remove({"svc", "acct", ""}).error(), kItemNotFound);

  ASSERT_TRUE(store.put(item("svc", "acct", "", "secret")).has_value());
  ASSERT_TRUE(store.remove({"svc", "acct", ""}).has_value());
  EXPECT_EQ(store.find({"svc", "acct", ""}).error(), kItemNotFound);

  ASSERT_TRUE(store.put(item("svc", "acct", "", "secret")).has_value());
  const auto file = fs::directory_iterator(store.folder())->path();
  // One byte less is enough: a cut file must be told apart from a missing one.
  fs::resize_file(file, fs::file_size(file) - 1);
  EXPECT_EQ(store.find({"svc", "acct", ""}).error(), kBadItem);
}

TEST_F(KeychainTest, OpenMakesTheFolderRootOnlyAndRefusesWhatIsNoFolder) {
  const auto folder = root_ / "wide";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(Keychain::open(folder).has_value());
  EXPECT_EQ(mode_of(folder), 0700u);

  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(Keychain::open(root_ / "file").error(), kUnsafeFolder);
  fs::create_directory_symlink(folder, root_ / "link");
  EXPECT_EQ(Keychain::open(root_ / "link").error(), kUnsafeFolder);
  // Here the link is a parent of the folder asked for, so checking the last path part alone would
  // not catch it.
  EXPECT_EQ(Keychain::open(root_ / "link" / "keychain").error(), kUnsafeFolder);
}

TEST_F(KeychainTest, LooseItemsAreTightenedAndAnotherUsersItemIsNotRead) {
  auto store = open_store();
  ASSERT_TRUE(store.put(item("svc", "acct", "", "secret")).has_value());
  const auto file = fs::directory_iterator(store.folder())->path();
  // find has to succeed and also set the mode back to 0600.
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(store.find({"svc", "acct", ""}).has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  // The mode stays 0600 and root could still read the file, so only a check of the owner can make
  // the next find fail.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(store.find({"svc", "acct", ""}).error(), kBadItem);
}

}  // namespace
}  // namespace qv::keychain
