// Private folders and files against loose and planted states.

#include "qv/base/private_folder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace qv::base {
namespace {

namespace fs = std::filesystem;

// An owner other than root, the user the cases with it need; the refusal texts below repeat the
// number.
constexpr uid_t kNobody = 65534;

// Gives each test an empty folder of its own and removes it with its content afterwards. Errors of
// that removal are ignored, so that they cannot throw out of the destructor.
class PrivateFolderTest : public ::testing::Test {
 protected:
  PrivateFolderTest() {
    // mkdtemp writes the chosen name over the X characters in place, so the pattern has to be a
    // writable string.
    std::string pattern = fs::temp_directory_path() / "qv-private-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
  }
  ~PrivateFolderTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    // lstat reports a link itself and not its target. The mask below keeps the permission, setuid,
    // setgid and sticky bits and drops the file type.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(PrivateFolderTest, FoldersAreMadePrivateOrRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> plant;
    std::string folder;   // below the root
    std::string refusal;  // empty: prepared, and 0700 afterwards
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"missing with its parent", [](const fs::path&) {}, "a/state", ""},
      {"world-writable",
       [](const fs::path& root) {
         fs::create_directory(root / "state");
         ::chmod((root / "state").c_str(), 0777);
       },
       "state", ""},
      {"a symbolic link to a folder",
       [](const fs::path& root) {
         fs::create_directory(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", root / "state");
       },
       "state", "state is a symbolic link"},
      {"a symbolic link in a parent",
       [](const fs::path& root) {
         fs::create_directories(root / "real" / "state");
         // The last folder is real and only its parent is a link, so a look at the last name alone
         // would let this path through.
         fs::create_directory_symlink(root / "real", root / "lib");
       },
       "lib/state", "lib is a symbolic link"},
      {"a dangling symbolic link",
       [](const fs::path& root) { fs::create_symlink(root / "nowhere", root / "state"); }, "state",
       "state is a symbolic link"},
      {"a file", [](const fs::path& root) { std::ofstream(root / "state") << "x"; }, "state",
       "state is not a folder"},
      {"another user's folder",
       [](const fs::path& root) {
         fs::create_directory(root / "state");
         ASSERT_EQ(::chown((root / "state").c_str(), kNobody, kNobody), 0);
       },
       "state", "state belongs to another user (uid 65534)", true},
  };
  for (const auto& c : cases) {
    // Giving a folder to another user takes root, so without it the plant itself would fail.
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    const fs::path root = root_ / c.name;
    fs::create_directory(root);
    c.plant(root);
    auto prepared = prepare_private_folder(root / c.folder);
    if (c.refusal.empty()) {
      ASSERT_TRUE(prepared) << prepared.error();
      EXPECT_EQ(mode_of(root / c.folder), 0700u);
    } else {
      ASSERT_FALSE(prepared);
      // The refusal is joined to the root like a path: root /r and "lib is a symbolic link" give
      // "/r/lib is a symbolic link". The comparison thus also fixes which folder on the way is
      // blamed.
      EXPECT_EQ(prepared.error(), (root / c.refusal).string());
    }
  }
}

TEST_F(PrivateFolderTest, OtherModesAndRelativePaths) {
  ASSERT_TRUE(prepare_private_folder(root_ / "run", 0755));
  EXPECT_EQ(mode_of(root_ / "run"), 0755u);
  const auto cwd = fs::current_path();
  fs::current_path(root_);
  // The trailing slash gives the path an empty last name; state must still be the folder that is
  // made private.
  auto relative = prepare_private_folder("rel/state/");
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(mode_of(root_ / "rel" / "state"), 0700u);
  // Only the last folder gets the default 0700; a parent made on the way gets 0755.
  EXPECT_EQ(mode_of(root_ / "rel"), 0755u);
}

TEST_F(PrivateFolderTest, FilesAreOpenedOnlyWhenTheirsAndTightened) {
  const auto missing = open_private_file(root_ / "missing");
  ASSERT_TRUE(missing);
  // A missing file is no error: the call succeeds and holds no descriptor.
  EXPECT_FALSE(*missing);

  const auto loose = root_ / "loose";
  std::ofstream(loose) << "x";
  ::chmod(loose.c_str(), 0644);
  auto opened = open_private_file(loose);
  ASSERT_TRUE(opened && *opened) << (opened ? "" : opened.error());
  ::close(**opened);
  EXPECT_EQ(mode_of(loose), 0600u);

  fs::create_symlink(loose, root_ / "link");
  // The target is the test's own file, already at 0600, so the link alone is the reason for the
  // refusal.
  EXPECT_EQ(open_private_file(root_ / "link"),
            unexpected((root_ / "link").string() + " is a symbolic link"));
  // A plain open of a FIFO for reading blocks until a writer comes; none does here, so the call
  // must refuse it without waiting.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(open_private_file(root_ / "fifo"),
            unexpected((root_ / "fifo").string() + " is not a file"));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(loose.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(open_private_file(loose),
              unexpected(loose.string() + " belongs to another user (uid 65534)"));
  }
}

}  // namespace
}  // namespace qv::base
