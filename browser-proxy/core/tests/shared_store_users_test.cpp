// The store across processes and users: root (this test) and a child under an unused uid with
// the product group's gid share one group folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv/browser_core/detail/state_files.hpp"
#include "qv/browser_core/shared_store.hpp"
#include "store_fixture.hpp"

namespace qv::browser_core {
namespace {

using testing::put;
using testing::run_as;
using testing::slurp;
using testing::TempFolder;

// Gives each test a folder prepared by root for one group, and a second user who reaches it only
// through that group. The ids are unused ones, and folder_ is filled in SetUp, so it is valid only
// in tests that were not skipped.
class GroupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may rely on being root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    folder_ = GroupFolder{.root = temp_.path() / "browser", .gid = gid_};
    ASSERT_TRUE(prepare_group_folder(folder_));
  }

  std::filesystem::path file(const char* name) const { return folder_.state() / name; }

  // Runs `work` with a store of the group folder as the user.
  int as_user(const std::function<int(const SharedStore&)>& work) const {
    // The work reports through a number because a failed expectation in a child process would not
    // count in the parent's test. 10 means that the store could not be opened and differs from the
    // codes 0 to 3 that the tests return.
    return run_as(uid_, gid_, [&] {
      auto store = SharedStore::in_group_folder(folder_);
      return store ? work(*store) : 10;
    });
  }

  TempFolder temp_;
  uid_t uid_ = testing::unused_uid();
  gid_t gid_ = testing::unused_gid();
  GroupFolder folder_;
};

// Names are appended without a check for duplicates, so the length of the list counts the edits
// that reached the file.
Expected<void> add_favorite(SharedSettings& s, std::string name) {
  s.preferences.favorites.push_back(std::move(name));
  return {};
}

TEST_F(GroupStoreTest, RootMakesTheFolderForTheGroup) {
  for (const auto& path : {folder_.root, folder_.state(), folder_.notify()}) {
    struct stat info {};
    // lstat does not follow links, so a link standing in for one of the folders would fail the
    // directory check.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // 02770 is full access for owner and group plus the set-group-ID bit. On Linux that bit gives
    // new files the folder's group, whatever the main group of the process that makes them.
    EXPECT_EQ(info.st_mode & 07777, 02770u) << path;
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, gid_);
  }
  // Again, over a folder loosened meanwhile: tightened back.
  std::filesystem::permissions(folder_.state(), std::filesystem::perms(0777));
  ASSERT_TRUE(prepare_group_folder(folder_));
  struct stat info {};
  ASSERT_EQ(::stat(folder_.state().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 02770u);
}

TEST_F(GroupStoreTest, MembersUseTheFolderAndOthersAreToldWhatIsWrong) {
  EXPECT_EQ(as_user([](const SharedStore& s) { return s.directory().empty() ? 1 : 0; }), 0);
  // Someone outside the group, and a missing folder: the texts say what is wrong.
  const GroupFolder missing{.root = temp_.path() / "absent", .gid = gid_};
  // This child's gid differs from the folder's, so mode 02770 leaves it no access. Code 1 stands
  // for a store that opened or an error with another text, code 2 for the missing folder not being
  // reported as such.
  const int outsider = run_as(uid_, gid_ + 1, [&] {
    auto denied = SharedStore::in_group_folder(folder_);
    if (denied ||
        denied.error().message().find("member of the group \"quorvel\"") == std::string::npos) {
      return 1;
    }
    auto absent = prepare_group_folder(missing);
    return !absent && absent.error().message().find("is missing") != std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(outsider, 0);
  EXPECT_FALSE(std::filesystem::exists(missing.root));

  auto no_group = product_group_id("qv-no-such-group");
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().message(),
            "The group \"qv-no-such-group\" does not exist on this machine: add it (groupadd "
            "--system qv-no-such-group) and add the users of browser protection to it.");
}

TEST_F(GroupStoreTest, RootAndUserEditAtOnceAndEveryChangeSurvives) {
  constexpr int kEdits = 40;
  auto root_store = SharedStore::in_group_folder(folder_);
  ASSERT_TRUE(root_store);
  // Puts the lock and the settings file in place and fixes the starting rev before the two sides
  // compete.
  ASSERT_TRUE(root_store->updateSettings([](SharedSettings&) -> Expected<void> { return {}; }));
  const std::int64_t start = root_store->settings().rev;

  std::thread root_edits([&] {
    for (int i = 0; i < kEdits; ++i) {
      (void)root_store->updateSettings(
          [i](SharedSettings& s) { return add_favorite(s, "root-" + std::to_string(i)); });
    }
  });
  // No ASSERT may stand between the start of the thread and its join: an early return would
  // destroy a joinable std::thread, which ends the whole process.
  const int user = as_user([](const SharedStore& s) {
    for (int i = 0; i < kEdits; ++i) {
      if (!s.updateSettings(
              [i](SharedSettings& r) { return add_favorite(r, "user-" + std::to_string(i)); })) {
        return 1;
      }
    }
    return 0;
  });
  root_edits.join();
  EXPECT_EQ(user, 0);

  const SharedSettings end = root_store->settings();
  // Two sides with 40 edits each add 80 to rev. If one side wrote over a record the other had just
  // changed, rev and the list would both fall short.
  EXPECT_EQ(end.rev, start + 2 * kEdits);
  const std::set<std::string> names(end.preferences.favorites.begin(),
                                    end.preferences.favorites.end());
  // The set proves that all 80 different names arrived, and the length of the list below proves
  // that none was added twice.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(2 * kEdits));
  EXPECT_EQ(end.preferences.favorites.size(), static_cast<std::size_t>(2 * kEdits));
}

TEST_F(GroupStoreTest, UserWritesAfterRootMadeTheLockAndFiles) {
  auto root_store = SharedStore::in_group_folder(folder_);
  ASSERT_TRUE(root_store);
  ::umask(022);  // root's usual umask must not shut the group out
  ASSERT_TRUE(root_store->updateSettings([](SharedSettings& s) -> Expected<void> {
    s.desired = true;
    return {};
  }));
  ASSERT_TRUE(root_store->writeRuntime(RuntimeState{}));
  struct stat lock {};
  ASSERT_EQ(::stat(file(".settings.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_uid, 0u);
  EXPECT_EQ(lock.st_gid, gid_);
  // With the umask 022 set above, a file created with mode 0660 would end up as 0640 and shut the
  // group out of writing. The full 0660 shows that the store does not leave the mode to the umask.
  EXPECT_EQ(lock.st_mode & 0777, 0660u);

  const int user = as_user([](const SharedStore& s) {
    if (!s.runtime()) return 1;
    auto edit = s.updateSettings([](SharedSettings& r) { return add_favorite(r, "user"); });
    // Root's edit made rev 1, so the user's must make it 2, and the desired flag set by root must
    // still be there.
    if (!edit || edit->rev != 2 || !edit->desired) return 2;
    return s.writeRuntime(RuntimeState{}) ? 0 : 3;
  });
  EXPECT_EQ(user, 0);
  EXPECT_EQ(root_store->settings().preferences.favorites, std::vector<std::string>{"user"});
  struct stat settings {};
  ASSERT_EQ(::stat(file("settings.json").c_str(), &settings), 0);
  // The owner has changed from root to the user, which an ordinary user cannot do to an existing
  // file: the edit put a new file in place of the old one. The group's write access to the folder
  // is what permits that.
  EXPECT_EQ(settings.st_uid, uid_);
  EXPECT_EQ(settings.st_gid, gid_);
  EXPECT_EQ(settings.st_mode & 0777, 0660u);
}

TEST_F(GroupStoreTest, RootNeverFollowsAPlantedLink) {
  auto root_store = SharedStore::in_group_folder(folder_);
  ASSERT_TRUE(root_store);
  const auto victim = temp_.path() / "victim";
  // This text decodes as settings, so following the link would be visible: settings() would show
  // rev 77, and the next edit would return 78 instead of 1.
  const std::string victim_text = R"({"rev":77,"desired":true})";
  put(victim, victim_text);
  ::chmod(victim.c_str(), 0600);

  // "settings.json": not read through, and replaced by a file of its own on the next edit.
  std::filesystem::create_symlink(victim, file("settings.json"));
  EXPECT_EQ(root_store->settings(), SharedSettings{});
  auto edit = root_store->updateSettings([](SharedSettings&) -> Expected<void> { return {}; });
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->rev, 1);
  EXPECT_FALSE(std::filesystem::is_symlink(file("settings.json")));
  EXPECT_EQ(slurp(victim), victim_text);

  // ".settings.lock": to an existing file and to a file not yet there.
  const auto absent = temp_.path() / "made-by-root";
  // The two targets cover different dangers: opening the existing one would lock a file outside
  // the folder, and a creating open that follows a dangling link would make the absent one as
  // root.
  for (const auto& target : {victim, absent}) {
    // remove takes away the link itself and not its target, so the second round can plant its own
    // link while the victim stays.
    std::filesystem::remove(file(".settings.lock"));
    std::filesystem::create_symlink(target, file(".settings.lock"));
    auto locked = root_store->updateSettings([](SharedSettings&) -> Expected<void> { return {}; });
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "Unable to open shared settings.");
  }
  EXPECT_EQ(slurp(victim), victim_text);
  EXPECT_FALSE(std::filesystem::exists(absent));

  // A temporary name taken by a link: another name is used, the link is left alone.
  std::filesystem::create_symlink(absent, file(".runtime.json.planted"));
  // Handed out in this order, so the first attempt meets the planted link. There is no third name:
  // the write must succeed on its second attempt.
  std::vector<std::string> names = {".runtime.json.planted", ".runtime.json.fresh"};
  auto next = [&names](std::string_view) {
    auto name = names.front();
    names.erase(names.begin());
    return name;
  };
  ASSERT_TRUE(detail::write_state_file(folder_.state(), "runtime.json", "{}", next));
  EXPECT_EQ(slurp(file("runtime.json")), "{}");
  EXPECT_FALSE(std::filesystem::exists(absent));
  EXPECT_TRUE(std::filesystem::is_symlink(file(".runtime.json.planted")));
  // The temporary file was renamed to runtime.json, so nothing stays behind under its temporary
  // name.
  EXPECT_FALSE(std::filesystem::exists(file(".runtime.json.fresh")));
}

TEST_F(GroupStoreTest, AWriterKilledAtRandomLeavesWholeFiles) {
  auto root_store = SharedStore::in_group_folder(folder_);
  ASSERT_TRUE(root_store);
  std::vector<Server> many;
  // 300 servers with long fields make a large file, which raises the chance that a kill falls in
  // the middle of a write.
  for (int i = 0; i < 300; ++i) {
    Server s;
    s.id = "exit-" + std::to_string(i);
    s.country = s.city = s.code = std::string(40, 'c');
    s.host = s.id + ".test";
    s.port = 443;
    s.probeUrl = "https://" + s.host + "/";
    many.push_back(s);
  }
  // The fixed seed repeats the same delays in every run, though the exact point at which the
  // writer dies still depends on scheduling.
  std::mt19937 random(20261217);
  for (int round = 0; round < 12; ++round) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      // The child never leaves this loop, so it cannot go on into the rest of the test; only the
      // signal ends it. Even rounds write one server and odd rounds all 300.
      for (int i = 0;; ++i) {
        (void)root_store->writeServers(i % 2 ? many : std::vector<Server>{many.front()});
        (void)root_store->updateSettings(
            [](SharedSettings& s) { return add_favorite(s, std::string(20, 'f')); });
      }
    }
    // The delay is 0 to 29,999 microseconds. The kill may come before the first write, hence the
    // checks below for whether each file exists.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
    ::kill(writer, SIGKILL);
    // Waiting for the child's end makes sure that nothing is still being written while the files
    // are examined.
    int status = 0;
    ::waitpid(writer, &status, 0);
    if (std::filesystem::exists(file("servers.json"))) {
      // Decoded straight from the file and not through the store, whose fallback to an empty list
      // would hide a torn file.
      auto servers = decode<std::vector<Server>>(slurp(file("servers.json")));
      ASSERT_TRUE(servers) << "round " << round;
      // The writer alternates between 1 and 300 servers, so any other count would be a mixture of
      // two writes.
      EXPECT_TRUE(servers->size() == 1 || servers->size() == many.size());
    }
    if (std::filesystem::exists(file("settings.json"))) {
      auto settings = decode<SharedSettings>(slurp(file("settings.json")));
      ASSERT_TRUE(settings) << "round " << round;
      // Each edit adds one name and raises rev by one in the same write, so the two stay equal
      // wherever the kill fell. The file carries over from round to round, and so does the
      // equality.
      EXPECT_EQ(settings->preferences.favorites.size(), static_cast<std::size_t>(settings->rev));
    }
  }
  // The lock died with the writer: the next edit goes through.
  EXPECT_TRUE(root_store->updateSettings([](SharedSettings&) -> Expected<void> { return {}; }));
}

}  // namespace
}  // namespace qv::browser_core
