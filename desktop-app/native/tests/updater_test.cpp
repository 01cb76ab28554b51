// The update framework's glue: loading test builds of the framework, the controller made once,
// the description, the recorded versions, the app menu's item and the bundle's build.

#include "qv/desktop_native/updater.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace qv::desktop_native {
namespace {

namespace fs = std::filesystem;

// RTLD_NOLOAD gives a handle only when the library is already in the process, so this works after
// a glue has started the fake framework and returns null before that. The handle refers to the
// same loaded copy the glue uses, so the hooks see the controller the glue made.
template <class Function>
Function fake(const char* name) {
  void* library = ::dlopen(QV_FAKE_FRAMEWORK, RTLD_NOW | RTLD_NOLOAD);
  return library != nullptr ? reinterpret_cast<Function>(::dlsym(library, name)) : nullptr;
}

TEST(UpdaterGlue, StartCodesForEachTestBuildAndOneController) {
  // The process id keeps test programs that run at the same time from sharing the file.
  const auto text_file =
      fs::temp_directory_path() / ("qv-not-a-library-" + std::to_string(::getpid()));
  std::ofstream(text_file) << "not a shared library\n";
  struct Case {
    const char* name;
    fs::path framework;
    int code;
  } cases[] = {
      {"missing file", "/nonexistent/QuorvelUpdate.framework/libQuorvelUpdate.so", 1},
      {"not a shared library", text_file, 2},
      {"no factory", QV_FAKE_FRAMEWORK_WITHOUT_FACTORY, 3},
      {"the framework", QV_FAKE_FRAMEWORK, 0},
  };
  UpdaterGlue glue;
  // One glue runs through all the cases in order, so this also shows that the three failed starts
  // don't prevent the later good one.
  for (const auto& c : cases) EXPECT_EQ(glue.start(c.framework), c.code) << c.name;
  fs::remove(text_file);
  EXPECT_TRUE(glue.started());
  // Compared with itself rather than with 1, because the count belongs to the loaded library and
  // other tests in the same process may have raised it.
  const int made = fake<int (*)()>("qvu_fake_made_count")();
  EXPECT_EQ(glue.start(QV_FAKE_FRAMEWORK), 0);  // a second start makes no second controller
  EXPECT_EQ(fake<int (*)()>("qvu_fake_made_count")(), made);
}

TEST(UpdaterGlue, DescribeChecksAndRecordedVersions) {
  UpdaterGlue glue;
  EXPECT_EQ(glue.describe(), "no updater");
  EXPECT_EQ(glue.check(), 1);
  ASSERT_EQ(glue.start(QV_FAKE_FRAMEWORK), 0);
  // A new fake controller has a last check of -1, which is described as "never".
  EXPECT_EQ(glue.describe(),
            "feed https://updates.quorvel.com/api/latest?product=quorvel, automatic checks on "
            "every 86400 s, last check never");
  // Seconds since 1970 in UTC: 1797465600 is midnight on 2026-12-17, and the remaining 39811
  // seconds are 11:03:31.
  fake<void (*)(double)>("qvu_fake_set_last_check")(1'797'505'411);
  EXPECT_EQ(glue.describe(),
            "feed https://updates.quorvel.com/api/latest?product=quorvel, automatic checks on "
            "every 86400 s, last check 2026-12-17 11:03:31 +0000");
  const int checks = fake<int (*)()>("qvu_fake_checks")();
  EXPECT_EQ(glue.check(), 0);
  EXPECT_EQ(fake<int (*)()>("qvu_fake_checks")(), checks + 1);

  std::vector<UpdateVersions> splashes;
  int quits = 0;
  // Set after the start, yet used by the calls fired below. The hooks capture locals by reference,
  // so those must outlive every call.
  glue.set_hooks({[&](const UpdateVersions& v) { splashes.push_back(v); }, [&] { ++quits; }});
  auto fire = fake<void (*)(int, const char*, const char*)>("qvu_fake_fire");
  EXPECT_EQ(glue.pending(), std::nullopt);
  // The recorded pair puts the display version first and the build second. Without a display
  // version the build fills both, so "43" with null becomes {"43", "43"}.
  struct Step {
    int call;  // 0 extracted, 1 will install, 2 will install at quit
    const char* version;
    const char* display;
    UpdateVersions recorded;
  } steps[] = {
      {0, "42", "2.42", {"2.42", "42"}},
      {2, "43", nullptr, {"43", "43"}},
      {1, "44", "2.44", {"2.44", "44"}},
  };
  for (const auto& step : steps) {
    fire(step.call, step.version, step.display);
    // Each call replaces what the one before it recorded, whichever of the three it was.
    EXPECT_EQ(glue.pending(), step.recorded) << step.version;
  }
  // All three calls record versions, but only "will install" reaches the splash hook, so "42" and
  // "43" are missing here.
  EXPECT_EQ(splashes, (std::vector<UpdateVersions>{{"2.44", "44"}}));
  fire(3, nullptr, nullptr);
  EXPECT_EQ(quits, 1);
}

// The framework itself, loaded by the test program from its test bundle: it makes a controller
// only when the build names a release key.
TEST(UpdaterGlue, TheFrameworkMakesItsControllerOnlyWithAReleaseKey) {
  const auto cache = fs::temp_directory_path() / ("qv-framework-" + std::to_string(::getpid()));
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  UpdaterGlue glue;
  // Without a key the start ends in 3, the same code as for a framework that has no factory.
  EXPECT_EQ(glue.start(QV_FRAMEWORK), QV_FRAMEWORK_KEYED ? 0 : 3);
  if (QV_FRAMEWORK_KEYED) {
    // Only the beginning is compared, which leaves the date of the last check open.
    EXPECT_TRUE(glue.describe().starts_with(
        "feed https://updates.quorvel.com/api/latest?product=quorvel, automatic checks on every "
        "86400 s, last check "));
    EXPECT_FALSE(glue.pending());
  }
  ::unsetenv("XDG_CACHE_HOME");
  fs::remove_all(cache);
}

TEST(UpdaterGlue, CheckItemIsRetitledNeverDuplicatedAndPlacedBelowTheFirst) {
  // A null menu is reported with 2, whereas an empty one is valid and gets the item as its only
  // entry.
  EXPECT_EQ(place_check_item(nullptr, "Check for Updates…"), 2);
  std::vector<AppMenuItem> empty;
  EXPECT_EQ(place_check_item(&empty, "Check for Updates…"), 0);
  EXPECT_EQ(empty, (std::vector<AppMenuItem>{{"qv-check-for-updates", "Check for Updates…"}}));
  std::vector<AppMenuItem> menu{{"about", "About"}, {"quit", "Quit"}};
  EXPECT_EQ(place_check_item(&menu, "Check for Updates…"), 0);
  // The item is found again by its identifier, so the new title replaces the old one in place and
  // the menu stays at three entries. The first call had put it at index 1, between "About" and
  // "Quit".
  EXPECT_EQ(place_check_item(&menu, "Nach Updates suchen…"), 0);
  EXPECT_EQ(menu, (std::vector<AppMenuItem>{{"about", "About"},
                                            {"qv-check-for-updates", "Nach Updates suchen…"},
                                            {"quit", "Quit"}}));
}

TEST(UpdaterGlue, AppBuildIsTheBundlesVersionText) {
  const auto root = fs::temp_directory_path() / ("qv-app-build-" + std::to_string(::getpid()));
  // Writes only the property list and returns the path where the executable would be, without
  // creating it, so the build has to be found from the path alone.
  const auto write_bundle = [&](const std::string& name, const std::string& entries) {
    const auto contents = root / name / "Contents";
    fs::create_directories(contents / "MacOS");
    std::ofstream(contents / "Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.bransk.quorvel.direct</string>"
        << entries << "</dict></plist>";
    return contents / "MacOS" / "desktop-app";
  };
  EXPECT_EQ(app_build_of(write_bundle("A.app", "<key>CFBundleVersion</key><string>77</string>")),
            "77");
  EXPECT_EQ(app_build_of(write_bundle("B.app", "")), "");
  // An integer value doesn't count as version text, so it reads the same as a missing key.
  EXPECT_EQ(app_build_of(write_bundle("C.app", "<key>CFBundleVersion</key><integer>7</integer>")),
            "");
  // This path lies in no bundle, which also gives an empty text rather than an error.
  EXPECT_EQ(app_build_of(root / "desktop-app"), "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace qv::desktop_native
