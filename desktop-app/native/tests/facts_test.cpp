// The system facts, the bundle, the defaults domains and the text conventions.

#include "../src/facts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "qv/desktop_native/bundle.hpp"
#include "../src/files.hpp"
#include "qv/desktop_native/property_list.hpp"
#include "qv/desktop_native/native.hpp"
#include "user_keychain_fixture.hpp"

namespace qv::desktop_native {
namespace {

namespace fs = std::filesystem;
using keychain::testing::TestFolder;

TEST(DeskTextsTest, TextsCrossTheBoundaryWithoutNulBytesAndAsValidUtf8) {
  // The length is given because a view built from the bare literal would end at the first NUL.
  EXPECT_EQ(c_string(std::string_view("a\0b\0", 4)), "ab");
  EXPECT_EQ(c_string(""), "");
  EXPECT_EQ(take_c_string(nullptr), std::nullopt);
  // The last case splits its literals since "\xffb" would read the b as another hex digit.
  const struct {
    const char* returned;
    const char* taken;
  } cases[] = {{"plain", "plain"},
               {"caf\xc3\xa9", "caf\xc3\xa9"},
               {"a\xff"
                "b",
                "a\xef\xbf\xbd"
                "b"}};
  for (const auto& each : cases) {
    // From malloc, because take_c_string takes the copy over and frees it.
    auto* copy = static_cast<char*>(std::malloc(std::strlen(each.returned) + 1));
    std::strcpy(copy, each.returned);
    EXPECT_EQ(take_c_string(copy), std::optional<std::string>(each.taken));
  }
}

// The first variable with a value decides, even if it names no language: LC_ALL=POSIX gives
// nullopt although LANG is de_DE. Empty variables and empty list entries are skipped, encoding and
// modifier are cut off, and the underscore becomes a hyphen, so sr_RS@latin gives sr-RS.
TEST(DeskFactsTest, PreferredLanguageIsTheFirstSetLocaleVariableAsATag) {
  using Environment = std::map<std::string, std::string>;
  const struct {
    Environment environment;
    std::optional<std::string> language;
  } cases[] = {
      {{{"LANG", "de_AT.UTF-8"}}, "de-AT"},
      {{{"LANGUAGE", "fr_CA:en"}, {"LANG", "de_DE.UTF-8"}}, "fr-CA"},
      {{{"LANGUAGE", ":pt_BR"}}, "pt-BR"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "sr_RS@latin"}, {"LANG", "de_DE"}}, "sr-RS"},
      {{{"LC_MESSAGES", "en_US.ISO-8859-1"}, {"LANG", "de_DE"}}, "en-US"},
      {{{"LANG", "ja"}}, "ja"},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, std::nullopt},
      {{{"LANG", "en US"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.environment));
    // The lookup is passed in, so the cases leave the real environment alone; like getenv it
    // returns null for an unset name.
    const auto language = preferred_language_of([&](const char* name) -> const char* {
      auto found = each.environment.find(name);
      return found == each.environment.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(language, each.language);
  }
}

// VERSION_ID leads, and debian_version adds a minor number only when the major matches: 12 with
// 12.8 gives 12.8.0, but 11 with 12.1 stays 11.0.0. A fourth part is ignored, and a number too
// large to hold gives zeros.
TEST(DeskFactsTest, OsVersionComesFromOsReleaseAndDebianVersion) {
  using Text = std::optional<std::string>;
  const struct {
    Text os_release;
    // Stands in when there is no os-release at all; a text without numbers, such as trixie/sid,
    // adds nothing.
    Text debian_version;
    OsVersion version;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12.8\n", {12, 8, 0}},
      {"VERSION_ID=12", std::nullopt, {12, 0, 0}},
      {std::nullopt, "11.11", {11, 11, 0}},
      {"VERSION_ID=\"22.04\"\n", "bookworm/sid\n", {22, 4, 0}},
      {"VERSION_ID='11'\n", "12.1\n", {11, 0, 0}},
      {"VERSION_ID=1.2.3.4\n", std::nullopt, {1, 2, 3}},
      {"VERSION_ID=\"13.\"\n", std::nullopt, {13, 0, 0}},
      {"VERSION_ID_LIKE=9\nNAME=x\n", "trixie/sid", {0, 0, 0}},
      {"VERSION_ID=99999999999999999999\n", std::nullopt, {0, 0, 0}},
      {std::nullopt, std::nullopt, {0, 0, 0}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::pair(each.os_release, each.debian_version)));
    const auto version = os_version_of(each.os_release, each.debian_version);
    EXPECT_EQ(version.major, each.version.major);
    EXPECT_EQ(version.minor, each.version.minor);
    EXPECT_EQ(version.patch, each.version.patch);
  }
}

// The texts list arguments that each end in a NUL; the sv suffix keeps those NULs, which a plain
// literal conversion would cut off.
TEST(DeskFactsTest, LoginLaunchIsTheArgumentAfterTheProgramName) {
  using namespace std::string_view_literals;
  EXPECT_TRUE(has_login_argument("desktop-app\0--launched-at-login\0"sv));
  EXPECT_TRUE(has_login_argument("desktop-app\0-v\0--launched-at-login\0"sv));
  // The first entry is the program's name, so it does not count even when it equals the argument.
  EXPECT_FALSE(has_login_argument("--launched-at-login\0"sv));
  // The whole argument has to match, not just its beginning.
  EXPECT_FALSE(has_login_argument("desktop-app\0--launched-at-login=1\0"sv));
  EXPECT_FALSE(has_login_argument(""sv));
  // Asks about the running test program, which was started without the argument.
  EXPECT_FALSE(launched_at_login());
}

TEST(DeskFactsTest, TheRunningSystemsFacts) {
  EXPECT_TRUE(host_name().has_value());
  const auto serial = desktop_native::serial();
  ASSERT_TRUE(serial);
  // Exactly 32 lowercase hex digits; the next check reads again because the value has to stay the
  // same between calls.
  EXPECT_TRUE(std::regex_match(*serial, std::regex("[0-9a-f]{32}"))) << *serial;
  EXPECT_EQ(desktop_native::serial(), serial);

  // The hour follows the time zone: five hours east of UTC, five hours later.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const int utc = local_hour();
    ::setenv("TZ", "Etc/GMT-5", 1);
    ::tzset();
    // POSIX zone names turn the sign round, so Etc/GMT-5 lies five hours ahead of UTC.
    const int east = local_hour();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A changed hour makes the two readings incomparable, so the round is repeated, up to three
    // times.
    if (local_hour() != utc) continue;  // the hour turned meanwhile
    // The remainder covers midnight: 22 in UTC is 3 further east.
    EXPECT_EQ(east, (utc + 5) % 24);
    break;
  }
  ::unsetenv("TZ");
  ::tzset();
}

// Bundles: <name>.app/Contents/MacOS/<executable> beside Contents/Info.plist.
class DeskBundleTest : public ::testing::Test {
 protected:
  // Writes Info.plist and returns the program's path. The program file itself is not created, so
  // bundle_of has to work from the path and the property list alone.
  fs::path bundle(const std::string& name, const std::string& info) {
    const auto contents = folder_.path() / name / "Contents";
    fs::create_directories(contents / "MacOS");
    std::ofstream(contents / "Info.plist", std::ios::binary) << info;
    return contents / "MacOS" / "desktop-app";
  }

  // The binary form is made by parsing the XML and writing it out again, so both forms hold the
  // same entries. Entries that do not parse give an empty text.
  static std::string info(const std::string& entries, bool binary = false) {
    const auto xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                     entries + "</dict></plist>\n";
    if (!binary) return xml;
    auto read = parse_plist(xml);
    return read ? plist_bytes(read->root.get(), true) : std::string();
  }

  // The test framework builds a new fixture for each test, so bundles of one test are not seen by
  // another.
  TestFolder folder_;
};

// A bundle needs a folder name ending in .app and an identifier that is not empty. The version is
// optional and has to be a string: an integer 7 leaves the bundle valid but without a version.
TEST_F(DeskBundleTest, TheBundleAndItsVersionComeFromInfoPlist) {
  const std::string identifier = "<key>CFBundleIdentifier</key><string>com.x</string>";
  const struct {
    std::string name;
    std::string info;
    bool bundle;
    std::optional<std::string> version;
  } cases[] = {
      {"A.app", info(identifier + "<key>CFBundleVersion</key><string>2004</string>"), true, "2004"},
      {"B.app", info(identifier + "<key>CFBundleVersion</key><string>7</string>", true), true, "7"},
      {"C.app", info(identifier + "<key>CFBundleVersion</key><integer>7</integer>"), true,
       std::nullopt},
      {"D.app", info(identifier), true, std::nullopt},
      {"E.app", info("<key>CFBundleVersion</key><string>1</string>"), false, std::nullopt},
      {"F.app", info("<key>CFBundleIdentifier</key><string></string>"), false, std::nullopt},
      {"G.app", "not a property list", false, std::nullopt},
      {"H.bundle", info(identifier), false, std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto found = bundle_of(bundle(each.name, each.info));
    // An assertion rather than an expectation, so a mismatch ends the test here.
    ASSERT_EQ(found.has_value(), each.bundle);
    if (found) {
      EXPECT_EQ(found->identifier, "com.x");
      EXPECT_EQ(found->version, each.version);
    }
  }
  // A.app is valid from the loop above, but this path lacks the MacOS level.
  EXPECT_FALSE(bundle_of(folder_.path() / "A.app" / "Contents" / "desktop-app"));
}

// The expected values are those of the Info.plist that the test program is bundled with; a change
// there has to be repeated here.
TEST(DeskMainBundleTest, TheTestProgramRunsFromItsBundle) {
  ASSERT_TRUE(main_bundle());
  EXPECT_EQ(main_bundle()->identifier, "com.bransk.quorvel.direct.tests");
  EXPECT_EQ(bundle_version(), std::optional<std::string>("4321"));
}

// Defaults domains in a configuration folder of the test's own.
class DeskDefaultsTest : public ::testing::Test {
 protected:
  // Domains are looked up below this variable, so the tests work in their own folder. It holds for
  // the whole process, hence the removal in TearDown.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  void write_domain(const std::string& domain, const std::string& xml_body) {
    std::ofstream(folder_.path() / (domain + ".plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" << xml_body
        << "</plist>\n";
  }

  // Returns the raw text, so a test can compare a domain byte for byte before and after a call.
  std::optional<std::string> file(const std::string& domain) {
    return read_file(folder_.path() / (domain + ".plist"));
  }

  TestFolder folder_;
};

// The domain is stored as XML but comes out binary, so the entry is read back through the parser
// instead of comparing bytes.
TEST_F(DeskDefaultsTest, ADomainWithEntriesComesOutAsABinaryPropertyList) {
  write_domain("com.quorvel.legacy", "<dict><key>token</key><string>t-1</string></dict>");
  write_domain("empty", "<dict/>");
  write_domain("array", "<array><string>x</string></array>");
  const auto bytes = defaults_plist("com.quorvel.legacy");
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  EXPECT_TRUE(text.starts_with("bplist00"));
  const auto read = parse_plist(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(dictionary_string(read->root.get(), "token"), "t-1");

  // None of these yields data: a dictionary without entries, a root of another type, a missing
  // file, an empty name, and names with a slash, even where the path leads to a file.
  for (const char* none : {"empty", "array", "missing", "", "../com.quorvel.legacy", "a/b"}) {
    SCOPED_TRACE(none);
    // Starts at 99 so that the zero below must have been written by the call.
    std::size_t length = 99;
    // Calls the flat function directly, because the wrapper does not pass the length on.
    EXPECT_EQ(qv_desk_defaults_plist(none, &length), nullptr);
    EXPECT_EQ(length, 0u);
  }
}

TEST_F(DeskDefaultsTest, RemovingAKeyRewritesTheDomainInItsOwnForm) {
  write_domain("com.quorvel.legacy",
               "<dict><key>token</key><string>t-1</string><key>keep</key><true/></dict>");
  const auto before = file("com.quorvel.legacy");
  // Removing a key that is not there counts as success and must leave the file's bytes as they
  // were.
  EXPECT_TRUE(defaults_remove("com.quorvel.legacy", "missing"));
  EXPECT_EQ(file("com.quorvel.legacy"), before);

  EXPECT_TRUE(defaults_remove("com.quorvel.legacy", "token"));
  const auto after = file("com.quorvel.legacy");
  ASSERT_TRUE(after);
  // XML stays XML here, although defaults_plist hands out the binary form.
  EXPECT_TRUE(after->starts_with("<?xml"));
  const auto read = parse_plist(*after);
  ASSERT_TRUE(read);
  EXPECT_EQ(plist_dict_get_item(read->root.get(), "token"), nullptr);
  EXPECT_NE(plist_dict_get_item(read->root.get(), "keep"), nullptr);
  // One entry in the folder means that the rewrite left no temporary file beside the domain.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), {}), 1);

  // No suite: the app's own domain, its bundle identifier.
  write_domain("com.bransk.quorvel.direct.tests", "<dict><key>a</key><string>b</string></dict>");
  EXPECT_TRUE(defaults_remove(std::nullopt, "a"));
  // The only key is gone, and a domain without entries reads as none.
  EXPECT_EQ(defaults_plist("com.bransk.quorvel.direct.tests"), std::nullopt);

  // A missing domain is a success too, and the call must not create its file; the unusable names
  // below return false instead.
  EXPECT_TRUE(defaults_remove("missing", "a"));
  EXPECT_FALSE(fs::exists(folder_.path() / "missing.plist"));
  EXPECT_FALSE(defaults_remove("../x", "a"));
  EXPECT_FALSE(defaults_remove("", "a"));
}

}  // namespace
}  // namespace qv::desktop_native
