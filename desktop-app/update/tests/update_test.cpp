// The update check and the installer: the feed, the archive's checks, unpacking, the swap and
// the settings, on bundles and archives made here with a throw-away release key.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "qv/base/encoding.hpp"
#include "qv/update/check.hpp"
#include "qv/update/install.hpp"
#include "qv/update/settings.hpp"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

// Runs the update code against real files instead of mocks of the file system: small bundles are
// packed and signed in memory, then checked, unpacked and swapped under a temporary folder.
// release() ties an archive to a FeedItem holding its length, hash and signature; that item
// reaches the check as JSON through FakeFetcher, and the installer as fields of an InstallRequest.
// CheckTest and InstallTest both start from TempFolder, so each test owns its root_, while the
// cases looped over inside one test share it. Refusals are judged by what is left on disk as well
// as by the returned result.
constexpr const char* kIdentifier = "com.bransk.quorvel.direct";
constexpr const char* kBundleName = "QuorvelVPN.app";

// The short version is "2." plus the build, the same rule release() uses for the item's version,
// so build "42" reads as 2.42 in both places. Both arguments go in without XML escaping and must
// hold no markup.
std::string info_plist(const std::string& identifier, const std::string& build) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" +
         identifier + "</string><key>CFBundleVersion</key><string>" + build +
         "</string><key>CFBundleShortVersionString</key><string>2." + build +
         "</string></dict></plist>\n";
}

// What content means depends on type: the bytes of a regular file, the target of a symbolic link,
// and nothing for a directory or a fifo. The default type lets {name, content} stand for a plain
// file.
struct Entry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
};

// The program file holds "build N" rather than anything runnable, so a test can read it back and
// tell which bundle is on disk without relying on the Info.plist.
std::vector<Entry> bundle_entries(const std::string& identifier, const std::string& build) {
  return {{std::string(kBundleName) + "/", "", AE_IFDIR},
          {std::string(kBundleName) + "/Contents/", "", AE_IFDIR},
          {std::string(kBundleName) + "/Contents/Info.plist", info_plist(identifier, build)},
          {std::string(kBundleName) + "/Contents/MacOS/desktop-app", "build " + build}};
}

// Packs the entries in the given order and without checking their names, so that paths such as
// "../escape" reach the unpacker exactly as written.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string bytes;
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  // libarchive takes a plain function pointer, so the lambda captures nothing and gets the string
  // through the client data pointer. It returns the number of bytes taken, which is how libarchive
  // learns that the write was complete.
  archive_write_open(
      writer.get(), &bytes, nullptr,
      [](archive*, void* out, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& item : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    archive_entry_set_filetype(entry.get(), item.type);
    archive_entry_set_perm(entry.get(), item.type == AE_IFDIR ? 0755 : 0644);
    if (item.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), item.content.c_str());
    // A tar header comes before the data and states its size, so the size must be set before
    // archive_write_header. Links keep their target in the header and have no data to write.
    if (item.type == AE_IFREG) archive_entry_set_size(entry.get(), item.content.size());
    archive_write_header(writer.get(), entry.get());
    if (item.type == AE_IFREG)
      archive_write_data(writer.get(), item.content.data(), item.content.size());
  }
  // Closing flushes the last compressed block and the gzip trailer into bytes. It must come before
  // the return: the writer's own destructor runs only after the returned string has been formed.
  archive_write_close(writer.get());
  return bytes;
}

// Missing parent folders are created and an existing file is replaced, which lets loops reuse one
// archive path. The stream is a temporary, so the file is closed by the time the function returns.
void write_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives the empty text, so a comparison with the expected content
// fails in the test instead of throwing.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A throw-away Ed25519 release key.
class ReleaseKey {
 public:
  // Each object generates its own key pair, so a second ReleaseKey serves as a signer that the
  // code under test has not been told to accept. key_ starts as null with its deleter and takes
  // ownership of the key that the generator allocates.
  ReleaseKey() : key_(nullptr, EVP_PKEY_free) {
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(context.get());
    EVP_PKEY_keygen(context.get(), &made);
    key_.reset(made);
  }
  std::vector<std::uint8_t> public_key() const {
    std::vector<std::uint8_t> raw(32);
    size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
    return raw;
  }
  // Ed25519 hashes the message itself and signs in one call, hence the null digest and the single
  // EVP_DigestSign over the whole archive. The raw signature is 64 bytes, which becomes 88
  // characters of Base64.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    std::vector<std::uint8_t> signature(64);
    size_t size = signature.size();
    EVP_DigestSign(context.get(), signature.data(), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return base::base64_encode(signature);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string sha256_hex(std::string_view bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base::hex_encode(digest);
}

struct Release {
  std::string archive;
  FeedItem item;
};

// build goes into the item only; the entries carry their own. Passing "42" with the entries of
// "43" therefore gives a correctly signed archive whose Info.plist disagrees with the feed.
// Length, hash and signature are all taken from the final compressed bytes.
Release release(const ReleaseKey& key, const std::string& build,
                const std::vector<Entry>& entries) {
  Release made{tar_gz(entries), {}};
  made.item = {"2." + build,
               build,
               "https://updates.quorvel.com/files/" + build + ".tar.gz",
               made.archive.size(),
               sha256_hex(made.archive),
               key.sign(made.archive)};
  return made;
}

// Values are pasted in without JSON escaping, so they must hold no quotes or backslashes. length
// is written as a bare number, the other fields as strings.
std::string feed_json(const FeedItem& item) {
  return R"({"version":")" + item.version + R"(","build":")" + item.build + R"(","url":")" +
         item.url + R"(","length":)" + std::to_string(item.length) + R"(,"sha256":")" +
         item.sha256 + R"(","signature":")" + item.signature + R"("})";
}

// Answers from the fields a test fills in and records the URLs in the order asked, feed and
// download alike, so asked.front() is the feed request after a first check.
class FakeFetcher final : public Fetcher {
 public:
  FeedAnswer answer;
  std::string archive;
  std::vector<std::string> asked;

  Result<FeedAnswer, std::string> feed(const std::string& url) override {
    asked.push_back(url);
    return answer;
  }
  Result<void, std::string> download(const std::string& url, const fs::path& file,
                                     std::uint64_t limit) override {
    asked.push_back(url);
    // An archive over the limit fails before anything is written, so this refusal leaves no file
    // behind.
    if (archive.size() > limit) return unexpected(std::string("too long"));
    write_file(file, archive);
    return {};
  }
};

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-update-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern must be a writable string and holds
    // the real path afterwards. If it fails, root_ stays empty and TearDown removes nothing.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// The first body is the accepted one. The next five each change one thing in it: no signature, a
// build with a dot, plain http, a zero length, a hash that is not 64 characters; the last is not
// an object at all. No key or archive is involved, so only the form of the fields is tested.
TEST(Feed, ReadsTheAnswerAndRefusesWhatCannotBeInstalled) {
  const std::string sha(64, 'a');
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"version":"2.1","build":"210","url":"https://u.example/a.tgz","length":5,"sha256":")" +
           sha + R"(","signature":"c2ln"})",
       true},
      {R"({"version":"2.1","build":"210","url":"https://u.example/a.tgz","length":5,"sha256":")" +
           sha + R"("})",
       false},
      {R"({"version":"2.1","build":"2.1","url":"https://u.example/a.tgz","length":5,"sha256":")" +
           sha + R"(","signature":"c2ln"})",
       false},
      {R"({"version":"2.1","build":"210","url":"http://u.example/a.tgz","length":5,"sha256":")" +
           sha + R"(","signature":"c2ln"})",
       false},
      {R"({"version":"2.1","build":"210","url":"https://u.example/a.tgz","length":0,"sha256":")" +
           sha + R"(","signature":"c2ln"})",
       false},
      {R"({"version":"2.1","build":"210","url":"https://u.example/a.tgz","length":5,"sha256":"AB","signature":"c2ln"})",
       false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_feed_item(c.body).has_value(), c.ok) << c.body;
  EXPECT_EQ(feed_request_url("https://u.example/api/latest?product=quorvel", "41"),
            "https://u.example/api/latest?product=quorvel&build=41");
  EXPECT_TRUE(is_newer_build("42", "41"));
  // Builds compare as numbers: as text, "100" would sort before "99" and the update would be
  // missed.
  EXPECT_TRUE(is_newer_build("100", "99"));
  EXPECT_FALSE(is_newer_build("41", "41"));
  EXPECT_FALSE(is_newer_build("40", "41"));
  // A build that is not wholly a number is never newer, even though "4x" starts with a digit above
  // 1; an empty current build is not taken as zero either.
  EXPECT_FALSE(is_newer_build("4x", "1"));
  EXPECT_FALSE(is_newer_build("2", ""));
}

class CheckTest : public TempFolder {
 protected:
  // Describes an installed build 41 that accepts key_, with root_ as the working folder. Releases
  // of 42 thus count as newer, and those of 40 and 41 do not.
  CheckSetup setup() const {
    return {"https://updates.quorvel.com/api/latest?product=quorvel",
            {.identifier = kIdentifier, .build = "41", .short_version = {}},
            kBundleName,
            root_,
            key_.public_key()};
  }
  ReleaseKey key_;
  FakeFetcher fetcher_;
};

TEST_F(CheckTest, ANewerSignedReleaseIsDownloadedCheckedAndUnpacked) {
  auto made = release(key_, "42", bundle_entries(kIdentifier, "42"));
  fetcher_.answer = {200, feed_json(made.item)};
  fetcher_.archive = made.archive;
  auto outcome = check_for_update(setup(), fetcher_);
  ASSERT_TRUE(outcome) << outcome.error();
  auto* found = std::get_if<FoundUpdate>(&*outcome);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->item, made.item);
  // extracted names the bundle folder itself, not the folder around it, so paths below it start at
  // Contents.
  EXPECT_EQ(read_file(found->extracted / "Contents/MacOS/desktop-app"), "build 42");
  EXPECT_EQ(fetcher_.asked.front(),
            "https://updates.quorvel.com/api/latest?product=quorvel&build=41");
}

TEST_F(CheckTest, NothingNewerAndEveryFailedCheckLeaveNothingBehind) {
  auto good = release(key_, "42", bundle_entries(kIdentifier, "42"));
  auto other_key = ReleaseKey();
  struct Case {
    std::string name;
    FeedAnswer answer;
    std::string archive;
    bool up_to_date;  // else a failure
  } cases[] = {
      {"nothing newer", {204, ""}, "", true},
      {"older build",
       {200, feed_json(release(key_, "40", bundle_entries(kIdentifier, "40")).item)},
       "",
       true},
      {"same build",
       {200, feed_json(release(key_, "41", bundle_entries(kIdentifier, "41")).item)},
       "",
       true},
      {"feed fails", {500, "oops"}, "", false},
      {"wrong signature",
       {200, feed_json(release(other_key, "42", bundle_entries(kIdentifier, "42")).item)},
       release(other_key, "42", bundle_entries(kIdentifier, "42")).archive,
       false},
      {"cut archive",
       {200, feed_json(good.item)},
       good.archive.substr(0, good.archive.size() / 2),
       false},
      {"wrong build in the Info.plist",
       {200, feed_json([&] {
          auto item = release(key_, "42", bundle_entries(kIdentifier, "43")).item;
          return item;
        }())},
       release(key_, "42", bundle_entries(kIdentifier, "43")).archive,
       false},
      {"another app's identifier",
       {200, feed_json(release(key_, "42", bundle_entries("org.example.other", "42")).item)},
       release(key_, "42", bundle_entries("org.example.other", "42")).archive,
       false},
  };
  // The cases share root_, so the emptiness check at the end of one also guarantees a clean start
  // for the next. Cases with an empty archive text are meant to be settled by the feed answer
  // alone.
  for (auto& c : cases) {
    fetcher_.answer = c.answer;
    fetcher_.archive = c.archive;
    auto outcome = check_for_update(setup(), fetcher_);
    if (c.up_to_date) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_TRUE(std::holds_alternative<UpToDate>(*outcome)) << c.name;
    } else {
      EXPECT_FALSE(outcome) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(root_)) << c.name;
  }
}

TEST_F(TempFolder, UnpackingRefusesEntriesOutsideTheBundle) {
  const std::string app = kBundleName;
  // In order: a climb out of the target, a climb hidden behind the right prefix, an absolute path,
  // a different top folder, a file written through a link that points outside, and an entry that
  // is neither file, folder nor link.
  const std::vector<std::vector<Entry>> hostile = {
      {{"../escape", "x"}},
      {{app + "/../../escape", "x"}},
      {{"/tmp/escape", "x"}},
      {{"Other.app/Contents/Info.plist", "x"}},
      {{app + "/Contents/link", "/etc", AE_IFLNK}, {app + "/Contents/link/passwd", "x"}},
      {{app + "/Contents/fifo", "", AE_IFIFO}},
  };
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    // Each archive gets its own folder one level below root_. Both climbing names then resolve to
    // the same place: root_/0/../escape and root_/1/QuorvelVPN.app/../../escape are root_/escape,
    // the path tested below.
    const auto into = root_ / std::to_string(i);
    fs::create_directories(into);
    write_file(root_ / "a.tar.gz", tar_gz(hostile[i]));
    EXPECT_FALSE(unpack_bundle(root_ / "a.tar.gz", into, app)) << i;
    EXPECT_FALSE(fs::exists(root_ / "escape")) << i;
  }
  EXPECT_FALSE(fs::exists("/tmp/escape"));
}

class InstallTest : public TempFolder {
 protected:
  void SetUp() override {
    // The base must run first, since app_ is built from root_. The bundle gets the parent folder
    // "opt" to itself, apart from "update" where the archive goes, so leftovers() sees only what
    // an install puts beside it.
    TempFolder::SetUp();
    app_ = root_ / "opt" / kBundleName;
    write_file(app_ / "Contents/Info.plist", info_plist(kIdentifier, "41"));
    write_file(app_ / "Contents/MacOS/desktop-app", "build 41");
  }
  // Writes the archive to disk as well as describing it, replacing that of an earlier call. The
  // expected build comes from the feed item, not from the archive, so a mismatch between the two
  // is left for the installer to find.
  InstallRequest request(const Release& made) {
    write_file(root_ / "update" / "update.tar.gz", made.archive);
    return {root_ / "update" / "update.tar.gz",
            {made.item.length, made.item.sha256, made.item.signature},
            app_,
            {.identifier = kIdentifier, .build = made.item.build, .short_version = {}},
            ::getpid(),
            false};
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_.parent_path()))
      names.push_back(entry.path().filename().string());
    return names;
  }
  ReleaseKey key_;
  fs::path app_;
};

TEST_F(InstallTest, SwapsTheCheckedBundleInAndRemovesTheOldTree) {
  auto made = release(key_, "42", bundle_entries(kIdentifier, "42"));
  auto installed = install_update(request(made), key_.public_key());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_bundle_info(app_)->build, "42");
  EXPECT_EQ(read_file(app_ / "Contents/MacOS/desktop-app"), "build 42");
  // The bundle's name alone means that neither a staging copy nor the replaced tree is still
  // beside it.
  EXPECT_EQ(leftovers(), std::vector<std::string>{kBundleName});
}

TEST_F(InstallTest, AFailedCheckInstallsNothing) {
  auto other = ReleaseKey();
  auto good = release(key_, "42", bundle_entries(kIdentifier, "42"));
  auto wrong_build = release(key_, "42", bundle_entries(kIdentifier, "43"));
  auto foreign = release(other, "42", bundle_entries(kIdentifier, "42"));
  // Each release breaks a different check: wrong_build is signed and hashed correctly but holds
  // build 43, foreign matches its length and hash but is signed by another key, and cut loses 10
  // bytes while its item still describes the whole archive.
  auto cut = good;
  cut.archive.resize(cut.archive.size() - 10);
  for (const auto* made : {&wrong_build, &foreign, &cut}) {
    EXPECT_FALSE(install_update(request(*made), key_.public_key()));
    EXPECT_EQ(read_bundle_info(app_)->build, "41");
    EXPECT_EQ(leftovers(), std::vector<std::string>{kBundleName});
  }
}

TEST(InstallerArguments, RoundTripAndRefusals) {
  InstallRequest request{"/home/u/.cache/x/update/update.tar.gz",
                         {1234, std::string(64, 'b'), "c2ln"},
                         "/opt/quorvel-vpn/QuorvelVPN.app",
                         {.identifier = kIdentifier, .build = "42", .short_version = {}},
                         4321,
                         true};
  const auto arguments = installer_arguments(request);
  EXPECT_EQ(arguments.back(), "--relaunch");
  EXPECT_EQ(read_installer_arguments(arguments), request);
  // The relaunch flag is written last and left out when false, so from here on the pid is the last
  // argument. Both the shortened list and the negative pid below depend on that.
  request.relaunch = false;
  EXPECT_EQ(read_installer_arguments(installer_arguments(request)), request);
  auto without_pid = installer_arguments(request);
  without_pid.resize(without_pid.size() - 2);
  EXPECT_FALSE(read_installer_arguments(without_pid));
  auto relative = installer_arguments(request);
  // Index 9 relies on the order in which installer_arguments writes its list; if that order
  // changes, this line overwrites a different argument.
  relative[9] = "QuorvelVPN.app";
  EXPECT_FALSE(read_installer_arguments(relative));
  auto negative_pid = installer_arguments(request);
  negative_pid.back() = "-1";
  EXPECT_FALSE(read_installer_arguments(negative_pid));
}

TEST(InstallerWait, ADeadPidHasEnded) {
  pid_t child = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the output buffers
  // it inherited from the test program.
  if (child == 0) ::_exit(0);
  // The child must be reaped before the check, because an ended but unreaped process still holds
  // its pid. The zero timeouts below ask for the present state without waiting.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(wait_for_exit(child, std::chrono::milliseconds(0)));
  EXPECT_FALSE(wait_for_exit(::getpid(), std::chrono::milliseconds(0)));
}

TEST_F(TempFolder, SettingsKeepTheLastCheckAndDefaultWhenUnreadable) {
  const auto file = root_ / "data" / "update-settings.json";
  EXPECT_EQ(load_settings(file), UpdateSettings{});
  // The "data" folder does not exist yet, so saving has to create it.
  save_settings(file, {false, 7200, 1'700'000'000});
  EXPECT_EQ(load_settings(file), (UpdateSettings{false, 7200, 1'700'000'000}));
  // An interval of 5 seconds in the file is not used as it stands but read as 3600.
  write_file(file, R"({"interval": 5})");
  EXPECT_EQ(load_settings(file).interval, 3600);
  write_file(file, "not json");
  EXPECT_EQ(load_settings(file), UpdateSettings{});
  // With no earlier check the full interval is waited, not zero. With a last check at 1000 the
  // next is due at 87400, so at 87000 there are 400 seconds left, and at 91000 the overdue time
  // gives 0 rather than a negative number.
  EXPECT_EQ(seconds_until_due({true, 86400, std::nullopt}, 1000), 86400);
  EXPECT_EQ(seconds_until_due({true, 86400, 1000}, 1000 + 86000), 400);
  EXPECT_EQ(seconds_until_due({true, 86400, 1000}, 1000 + 90000), 0);
}

}  // namespace
}  // namespace qv::update
