// The service's folders and files as it finds them at start: loose modes are tightened,
// symbolic links and another user's folders stop the start, another user's file is not read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "../../src/service/configuration_store.hpp"
#include "service_fixture.hpp"

namespace qv::netext::testing {
namespace {

namespace fs = std::filesystem;

// The number also appears in the expected texts of the cases below, so the two have to change
// together.
constexpr uid_t kNobodyUid = 65534;

mode_t folder_mode(const fs::path& path) {
  struct stat info {};
  // lstat does not follow a link, so a link in the folder's place cannot pass with its target's
  // mode. The mask keeps the set-uid, set-gid and sticky bits, so a stray one of these fails the
  // comparison too.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void make_folder(const fs::path& path, mode_t mode) {
  // The umask cuts the mode of a new folder: with 022 it comes out as 0755. Hence the separate
  // chmod, which the umask does not touch.
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

void store_file(const fs::path& state, mode_t mode, uid_t owner) {
  make_folder(state, 0700);
  const auto file = state / ConfigurationStore::kFileName;
  // The temporary stream closes at the end of this statement, so the contents are written before
  // the mode and the owner change.
  std::ofstream(file) << configuration_to_json(packet_tunnel_configuration()).dump();
  ::chmod(file.c_str(), mode);
  // Comes last, since only root could still chmod a file given to another user. A failed ASSERT
  // leaves this helper, not the calling test.
  ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
}

class FolderTest : public ServiceTest {
 protected:
  void SetUp() override {}  // every case starts its own service
};

TEST_F(FolderTest, LooseAndPlantedStatesAtStart) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> plant;
    // Empty: the service starts. Otherwise its refusal, after "<root>/".
    std::string refusal;
    // After a start: what load_configuration gives, "" for nothing stored.
    std::string loaded;
    // Giving a file to another user takes root; without it the case is skipped.
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, "", ""},
      {"0777 folders",
       [](const fs::path& root) {
         for (const char* name : {"state", "keychain", "run"}) make_folder(root / name, 0777);
       },
       "", ""},
      {"a symbolic link for the state folder",
       [](const fs::path& root) {
         // The link leads to a folder that exists and is writable, so a service that simply
         // followed it would start.
         make_folder(root / "elsewhere", 0777);
         fs::create_directory_symlink(root / "elsewhere", root / "state");
       },
       "state is a symbolic link", ""},
      {"a symbolic link for the keychain folder",
       [](const fs::path& root) {
         make_folder(root / "elsewhere", 0777);
         fs::create_directory_symlink(root / "elsewhere", root / "keychain");
       },
       "keychain is a symbolic link", ""},
      {"a symbolic link in a parent of the socket",
       [](const fs::path& root) {
         make_folder(root / "real" / "run", 0755);
         // Nothing is at this path in a fresh root; remove then returns false and does not throw.
         fs::remove(root / "run");
         fs::create_directory_symlink(root / "real" / "run", root / "run");
       },
       "run is a symbolic link", ""},
      {"a 0644 stored configuration",
       [](const fs::path& root) { store_file(root / "state", 0644, ::geteuid()); }, "", "stored"},
      {"a stored configuration of another user",
       [](const fs::path& root) { store_file(root / "state", 0600, kNobodyUid); }, "",
       "state/vpn-configuration.json belongs to another user (uid 65534)", true},
      {"a state folder of another user",
       [](const fs::path& root) {
         make_folder(root / "state", 0700);
         ASSERT_EQ(::chown((root / "state").c_str(), kNobodyUid, kNobodyUid), 0);
       },
       "state belongs to another user (uid 65534)", "", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    // A root of its own keeps what one case plants away from the next, so the names have to be
    // unique and usable as folder names.
    const fs::path root = folder_.path() / c.name;
    fs::create_directory(root);
    c.plant(root);
    auto options = this->options();
    options.state_dir = root / "state";
    options.socket_path = root / "run" / "vpn.sock";
    options.private_folders = {root / "keychain"};
    auto started = try_start_service(options);
    if (!c.refusal.empty()) {
      // An ASSERT, because error() on the next line needs a failed result.
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), (root / c.refusal).string());
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(folder_mode(root / "state"), 0700u);
    EXPECT_EQ(folder_mode(root / "keychain"), 0700u);
    EXPECT_EQ(folder_mode(root / "run"), 0755u);
    // Declared after `started`, so the client is gone before the service is in each round.
    VpnServiceClient client(options.socket_path);
    const auto loaded = client.load_configuration();
    if (c.loaded.empty()) {
      EXPECT_EQ(loaded, stored(std::nullopt));
    } else if (c.loaded == "stored") {
      EXPECT_EQ(loaded, stored(packet_tunnel_configuration()));
      EXPECT_EQ(folder_mode(options.state_dir / ConfigurationStore::kFileName), 0600u);
    } else {
      // The service runs all the same; only the load reports the file it would not read.
      EXPECT_EQ(loaded, unexpected((root / c.loaded).string()));
    }
  }
}

}  // namespace
}  // namespace qv::netext::testing
