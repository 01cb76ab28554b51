/*
 * Checks a small key and value store that keeps each suite as a JSON file in a given folder. Each
 * test works under its own temporary directory: a suite is opened by name, values are written,
 * read and removed through it, and the file is then inspected or overwritten directly.
 */
#include "qv/tunnel_extension/suite_defaults.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qv::tunnel_extension {
namespace {

namespace fs = std::filesystem;

class SuiteDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the text must be writable and root_ can be
    // set only afterwards.
    std::string pattern = (fs::temp_directory_path() / "qv-defaults-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(SuiteDefaultsTest, OnlyPlainSuiteNamesOpen) {
  // The name becomes part of a file name, so separators and leading dots are refused. The last
  // entry shows that a trailing newline is not overlooked.
  for (const char* suite : {"", ".hidden", "../escape", "a/b", "group name", "..", "x\n"}) {
    EXPECT_FALSE(SuiteDefaults::open(root_, suite).has_value()) << suite;
  }
  EXPECT_TRUE(SuiteDefaults::open(root_, "group.com.example-app_1").has_value());
}

TEST_F(SuiteDefaultsTest, TextValuesLiveInARootOnlyFileAndRemovalKeepsTheRest) {
  // Doesn't exist yet, so the modes checked below are those the store itself gives.
  const auto folder = root_ / "container";
  const auto defaults = *SuiteDefaults::open(folder, "suite");
  EXPECT_EQ(defaults.stringForKey("QVStartID"), std::nullopt);  // no file yet

  ASSERT_TRUE(defaults.setString("QVStartID", "start-1"));
  ASSERT_TRUE(defaults.setString("other", "kept"));
  EXPECT_EQ(defaults.stringForKey("QVStartID"), "start-1");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "suite.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(defaults.removeObjectForKey("QVStartID"));
  EXPECT_EQ(defaults.stringForKey("QVStartID"), std::nullopt);
  EXPECT_EQ(defaults.stringForKey("other"), "kept");

  // A value that is not a text, or a file that does not parse, holds no text.
  std::ofstream(folder / "suite.json") << R"({"QVStartID":5})";
  EXPECT_EQ(defaults.stringForKey("QVStartID"), std::nullopt);
  std::ofstream(folder / "suite.json") << "{not json";
  EXPECT_EQ(defaults.stringForKey("other"), std::nullopt);
}

}  // namespace
}  // namespace qv::tunnel_extension
