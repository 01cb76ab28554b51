/*
 * Checks the link's saved record from text to disk. The decoding tests cover which texts are
 * accepted and that one bad field discards the record; the encoding tests fix the exact text and
 * keep the password out of it. The fixture tests save through a Link, with and without a path, and
 * look at the file's content and mode. The last test points XDG_DATA_HOME at a temporary folder
 * and checks the data folder made there.
 */
#include <sys/stat.h>

#include <fstream>

#include "link_test_support.hpp"
#include "log_capture.hpp"
#include "qv/base/log.hpp"

namespace qv::desktop_link {
namespace {

using testing::TempFolder;

constexpr std::string_view kDefaultText =
    R"({"settings":null,"location":null,"statistics":null,"transports":null,)"
    R"("extension_token":false,"ikev2":null})";

// Left without its closing brace, so a test can close it as it is or first add another field.
constexpr std::string_view kEndpoint =
    R"({"server":"s1","address":"192.0.2.1","server_id":"s1.example","username":"u",)"
    R"("internal_ip":"10.0.0.2","dns":"10.0.0.1")";

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unknown keys and surrounding white space pass. A repeated key, a wrong type, a missing required
// field or anything after the object fails the whole text.
TEST(LinkFileTest, DecodingIsStrictAndAllOrNothing) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string endpoint(kEndpoint);
  const Case cases[] = {
      {"{}", true},
      {"  {\"location\":\"de\"} \n\t", true},
      {R"({"location":"de","extension_token":null})", false},
      {R"({"location":"de","from_a_newer_app":{"x":[1,2]}})", true},
      {R"({"location":"de","location":"fr"})", false},
      {R"({"location":5})", false},
      {R"({"transports":"all"})", false},
      {R"({"location":"de"} {})", false},
      {R"({"location":"de"}x)", false},
      {R"({"ikev2":{"lease_id":"l","location":"de","endpoint":)" + endpoint + "}}}", true},
      {R"({"ikev2":{"lease_id":"l","location":"de","endpoint":{"server":"s1","address":"a",)"
       R"("server_id":"i","username":"u","internal_ip":"10.0.0.2"}}})",
       false},
      {R"({"ikev2":{"lease_id":"l","endpoint":)" + endpoint + "}}}", false},
      {R"({"transports":[{"mode":"stealth","name":"Tessline"}],"extension_token":true})", true},
      {R"({"transports":[{"mode":"stealth"}]})", false},
      {R"({"statistics":{"session":null}})", false},
      {R"({"settings":{}})", true},
  };
  for (const auto& c : cases) {
    // The text is printed on a mismatch, since the cases have no names.
    EXPECT_EQ(decode_link_file(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(LinkFileTest, InvalidFileRestoresNothing) {
  TempFolder folder;
  const auto path = folder.path() / "vpn-link.json";
  // The location is valid here, yet the null token makes the load drop it too.
  write_text(path, R"({"location":"de","extension_token":null})");
  EXPECT_EQ(load_link_file(path), LinkFile{});
  EXPECT_EQ(load_link_file(folder.path() / "missing.json"), LinkFile{});
  // The same path with a valid token shows that the value, not the file, was the cause above.
  write_text(path, R"({"location":"de","extension_token":true})");
  EXPECT_EQ(load_link_file(path).location, "de");
}

// The password key in the text is skipped like any unknown key, so decoding succeeds and leaves
// the field empty.
TEST(LinkFileTest, PasswordIsNeitherReadNorWritten) {
  const std::string text = R"({"ikev2":{"lease_id":"l","location":"de","endpoint":)" +
                           std::string(kEndpoint) + R"(,"password":"hunter2"}}})";
  auto file = decode_link_file(text);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->ikev2.has_value());
  EXPECT_EQ(file->ikev2->endpoint.password, "");
  EXPECT_EQ(file->ikev2->endpoint.dns, "10.0.0.1");

  // Set in memory to show that neither the encoder nor the description lets it out.
  file->ikev2->endpoint.password = "hunter2";
  const std::string written = encode_link_file(*file);
  EXPECT_EQ(written.find("hunter2"), std::string::npos);
  EXPECT_EQ(describe_endpoint(file->ikev2->endpoint).find("hunter2"), std::string::npos);
  // The written text has no password, so the record must lose its own before the two can be equal.
  file->ikev2->endpoint.password.clear();
  EXPECT_EQ(decode_link_file(written), *file);
}

TEST(LinkFileTest, DefaultRecordIsWrittenExactly) {
  EXPECT_EQ(encode_link_file(LinkFile{}), kDefaultText);
}

TEST(LinkFileTest, TextsKeepTheirCharactersAndEscapeOnlyControls) {
  LinkFile file;
  file.location = "Zürich \"1\"\\\n\x01";
  const std::string text = encode_link_file(file);
  EXPECT_TRUE(text.starts_with(R"({"settings":null,"location":"Zürich \"1\"\\\n\u0001",)")) << text;
}

// Every optional is filled, so a field missing from either half of a codec would show up as a
// difference.
TEST(LinkFileTest, RecordSurvivesAWriteAndARead) {
  LinkFile file;
  file.settings = ipc::Settings{};
  file.settings->kill_switch = true;
  file.location = "de-fra";
  file.statistics = ipc::Statistics{std::nullopt, {ipc::PastSession{{"de"}, 1, 2, 3, 4}}};
  file.transports = fallback_transports();
  file.extension_token = true;
  // The last endpoint value is the password. It must be empty here, as it would not survive the
  // round trip.
  file.ikev2 = Ikev2Held{"lease", "de", {"s", "a", "i", "u", "10.0.0.2", "10.0.0.1", ""}};
  EXPECT_EQ(decode_link_file(encode_link_file(file)), file);
}

class LinkSaveTest : public testing::LinkFixture {};

TEST_F(LinkSaveTest, SaveReplacesTheFileWhole) {
  const auto path = *link->file_path();
  // The unknown key is accepted on load but not kept in the record, so the save below removes it
  // from the file.
  write_text(path, R"({"location":"de","from_a_newer_app":true})");
  // Each lock_state() here is a temporary that ends with its statement, so the state is free again
  // when save_link_file locks it.
  link->lock_state()->file = load_link_file(path);
  link->lock_state()->file.extension_token = true;
  link->save_link_file();
  EXPECT_EQ(read_text(path), R"({"settings":null,"location":"de","statistics":null,)"
                             R"("transports":null,"extension_token":true,"ikev2":null})");
  // No temporary file may stay beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "vpn-link.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // write_text made the file with the default mode, so 0600 shows that the save sets the mode
  // itself.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

class MemoryOnlyLinkTest : public testing::LinkFixture {
 protected:
  MemoryOnlyLinkTest() : LinkFixture(/*with_file=*/false) {}
};

// A link without a path treats saving as a success with nothing to do: no file and no warning.
TEST_F(MemoryOnlyLinkTest, WithoutAPathNothingIsWritten) {
  base::log::Capture capture;
  link->lock_state()->file.location = "de";
  link->save_link_file();
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  EXPECT_TRUE(capture.records().empty());
}

TEST(LinkDataFolderTest, FolderIsPrivateUnderTheDataHome) {
  TempFolder home;
  const char* previous = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string kept = previous ? previous : "";
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  // The variable is restored before the first assertion that can leave the test, so later tests
  // see the old environment.
  auto folder = link_data_folder();
  if (previous) {
    ::setenv("XDG_DATA_HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, home.path() / "data" / "com.bransk.quorvel.direct");
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace qv::desktop_link
