// Atomic replacement of a file against planted names and failing steps.

#include "qv/base/replace_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qv/base/unique_fd.hpp"

namespace qv::base {
namespace {

namespace fs = std::filesystem;
using Step = ReplaceFailure::Step;

// Gives each test a new folder, which also receives the temporary files, so a look at its names
// shows all that a replacement left there.
class ReplaceFileTest : public ::testing::Test {
 protected:
  ReplaceFileTest() {
    std::string pattern = fs::temp_directory_path() / "qv-replace-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
  }
  ~ReplaceFileTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Gives empty text for a missing file as well as for an empty one, so the callers check that the
  // file exists first.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Every name in the folder, so a test sees what a failure left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_)) {
      found.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order, and the expected lists are sorted.
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path root_;
};

// Temporary names taken in turn: "t0", "t1", ...
ReplaceOptions counted_names(mode_t mode = 0600) {
  ReplaceOptions options;
  options.mode = mode;
  // The counter lives in the lambda, so each counted_names() starts again at "t0" and a retry
  // within one replacement gets the next number.
  options.temporary_name = [next = 0](std::string_view) mutable {
    return "t" + std::to_string(next++);
  };
  return options;
}

TEST_F(ReplaceFileTest, ReplacesOrLeavesTheOldFileWhole) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> plant;
    std::optional<Step> failure;  // none: "state" holds "new" afterwards
    // The complete sorted list of names, so a forgotten temporary file fails the case.
    std::vector<std::string> left;
  };
  const auto old_state = [](const fs::path& root) { std::ofstream(root / "state") << "old"; };
  const auto link_to_victim = [](const fs::path& root, const std::string& name) {
    std::ofstream(root / "victim") << "victim";
    fs::create_symlink(root / "victim", root / name);
  };
  const std::vector<Case> cases = {
      {"new file", [](const fs::path&) {}, std::nullopt, {"state"}},
      {"over an old file", old_state, std::nullopt, {"state"}},
      {"a link planted at the first temporary name",
       [&](const fs::path& root) {
         old_state(root);
         // Writing through this link would change victim. The replacement has to pass over t0 and
         // use a later name, leaving both link and victim as they were.
         link_to_victim(root, "t0");
       },
       std::nullopt,
       {"state", "t0", "victim"}},
      {"a file planted at every temporary name",
       [&](const fs::path& root) {
         old_state(root);
         // These take t0 to t7, so creating has to give up after at most eight tries; a ninth
         // would find t8 free and succeed.
         for (int i = 0; i < 8; ++i) std::ofstream(root / ("t" + std::to_string(i))) << "planted";
       },
       Step::creating,
       {"state", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}},
      {"a folder in the file's place",
       [](const fs::path& root) { fs::create_directories(root / "state" / "inside"); },
       Step::renaming,
       {"state"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, since the names are compared as a whole.
    fs::remove_all(root_);
    fs::create_directory(root_);
    c.plant(root_);
    // Has to be read before the call. It is false for the folder planted as "state", which has no
    // old text to compare.
    const bool had_old = fs::is_regular_file(root_ / "state");
    auto replaced = replace_file(root_ / "state", "new", counted_names());
    // When a folder is in the way, the failure comes at the rename, after the temporary file was
    // made, so this also shows that the file was removed again.
    EXPECT_EQ(names(), c.left);
    if (fs::exists(root_ / "victim")) {
      EXPECT_EQ(read(root_ / "victim"), "victim");
    }
    if (!c.failure) {
      ASSERT_TRUE(replaced) << replaced.error().text();
      EXPECT_EQ(read(root_ / "state"), "new");
      continue;
    }
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, *c.failure);
    if (had_old) {
      EXPECT_EQ(read(root_ / "state"), "old");
    }
  }
}

TEST_F(ReplaceFileTest, ModeIsExactWhateverTheUmask) {
  // Under this umask a plain create with 0640 would end up as 0600, so the file gets its mode only
  // if it is set regardless of the umask. The umask belongs to the process and is restored at the
  // end.
  const mode_t umask_before = ::umask(0077);
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0660}, mode_t{0644}}) {
    ReplaceOptions options;
    options.mode = mode;
    // Turns syncing off for the first mode and on for the others, so both ways are run.
    options.sync = mode != 0600;
    ASSERT_TRUE(replace_file(root_ / "file", "x", options));
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "file").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
  ::umask(umask_before);
}

TEST_F(ReplaceFileTest, FolderFormAndFailureTexts) {
  UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  ASSERT_TRUE(replace_file_at(folder.get(), root_, "posted", "", {.mode = 0660, .sync = false}));
  EXPECT_EQ(names(), std::vector<std::string>{"posted"});
  // Empty content still makes a file, of zero bytes.
  EXPECT_EQ(fs::file_size(root_ / "posted"), 0u);

  auto missing = replace_file(root_ / "missing" / "file", "x");
  ASSERT_FALSE(missing);
  // The parent folder does not exist, so the failure comes before any temporary name is tried, and
  // the text names the folder and not the file.
  EXPECT_EQ(missing.error().step, Step::opening_folder);
  EXPECT_EQ(missing.error().error, ENOENT);
  EXPECT_EQ(missing.error().text(),
            "opening " + (root_ / "missing").string() + ": No such file or directory");

  // The temporary name of the default form starts with a dot and is unlike the next one.
  const auto first = random_temporary_name("state");
  EXPECT_EQ(first.rfind(".state.", 0), 0u);
  // For "state" this is 7 + 16 = 23 characters.
  EXPECT_EQ(first.size(), std::string(".state.").size() + 16);
  EXPECT_NE(first, random_temporary_name("state"));
}

}  // namespace
}  // namespace qv::base
