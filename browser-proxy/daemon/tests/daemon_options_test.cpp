// The daemon's command line: the designated browser's options.

#include "daemon_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv::browser_daemon {
namespace {

// Parses the arguments behind a program name and a product executable, so that a case lists only
// the options it is about.
Result<DaemonOptions, std::string> parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"browser-proxy", "--product-executable", "/usr/bin/app"};
  // The reference matters: argv keeps pointers into the strings of args, which live until the
  // return. Pointers into a loop copy would dangle.
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return parse_daemon_options(static_cast<int>(argv.size()), argv.data());
}

TEST(DaemonOptionsTest, TheBrowserIsNamedByExecutablesAndAGroup) {
  const auto options = parse({"--browser-group", "qvbrowser", "--browser",
                              "/usr/lib/chromium/chromium=com.apple.safari", "--browser",
                              "/usr/bin/curl=com.apple.SafariTechnologyPreview"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->browser_group, "qvbrowser");
  // Each value is split into path and identifier, and the order of the command line is kept.
  EXPECT_EQ(options->browsers, (std::vector<netext::BrowserExecutable>{
                                   {"/usr/lib/chromium/chromium", "com.apple.safari"},
                                   {"/usr/bin/curl", "com.apple.SafariTechnologyPreview"}}));
  // Leaving out both options is accepted and names no browser.
  EXPECT_TRUE(parse({}).value().browsers.empty());

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Either option alone is refused. An empty identifier, as in "/usr/bin/curl=", gets the same
  // message as a missing "=", while "curl=x" splits well and fails on its relative path.
  for (const auto& [args, error] : std::vector<Case>{
           {{"--browser", "/usr/bin/curl=x"}, "--browser and --browser-group come together"},
           {{"--browser-group", "7"}, "--browser and --browser-group come together"},
           {{"--browser-group", "7", "--browser", "/usr/bin/curl"},
            "--browser /usr/bin/curl is not PATH=IDENTIFIER"},
           {{"--browser-group", "7", "--browser", "/usr/bin/curl="},
            "--browser /usr/bin/curl= is not PATH=IDENTIFIER"},
           {{"--browser-group", "7", "--browser", "curl=x"}, "curl is not an absolute path"},
       }) {
    const auto refused = parse(args);
    ASSERT_FALSE(refused) << args.back();
    EXPECT_EQ(refused.error(), error);
  }
}

TEST(DaemonOptionsTest, ABrowserExecutableMustBeRootsAndWritableByRootAlone) {
  // No value means accepted; otherwise the result is the reason, beginning with the path.
  EXPECT_EQ(browser_executable_refused("/bin/sh"), std::nullopt);
  EXPECT_EQ(browser_executable_refused("/usr/bin/no-such-browser"),
            "/usr/bin/no-such-browser: No such file or directory");
  EXPECT_EQ(browser_executable_refused("/usr/bin"), "/usr/bin is not a regular file");
  // /tmp is usually writable by everyone, yet the answer is about its type, so the type is checked
  // before the mode.
  EXPECT_EQ(browser_executable_refused("/tmp"), "/tmp is not a regular file");
  const auto file = std::filesystem::temp_directory_path() / "qv-browser-options-test";
  { std::ofstream(file) << "#!/bin/sh\n"; }
  // Set explicitly because the umask decides the mode of a new file. 0775 has the group's write
  // bit but not the others', so the group's alone is enough to be refused.
  std::filesystem::permissions(file, std::filesystem::perms(0775));
  EXPECT_EQ(browser_executable_refused(file), file.string() + " is writable by group or others");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace qv::browser_daemon
