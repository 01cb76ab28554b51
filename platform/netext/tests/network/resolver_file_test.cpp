/*
 * Exercises the takeover of a resolv.conf: use() writes the tunnel's DNS servers and restore()
 * puts back what was there before. Each test works on a path in its own temporary directory, so
 * the machine's real file is not touched. The cases cover a file that exists, one that does not,
 * an empty path, and a path that cannot be written.
 */
#include "resolver_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::netext::network {
namespace {

namespace fs = std::filesystem;

class ResolverFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    directory_ = fs::temp_directory_path() / ("qv-resolver-" + std::to_string(::getpid()));
    fs::create_directories(directory_);
    path_ = directory_ / "resolv.conf";
  }
  void TearDown() override { fs::remove_all(directory_); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  ino_t inode() {
    struct stat info {};
    ::stat(path_.c_str(), &info);
    return info.st_ino;
  }

  fs::path directory_;
  fs::path path_;
};

TEST_F(ResolverFileTest, WritesServersInPlaceAndRestoresTheExactText) {
  // A long original shrinks to the servers' text and comes back byte for byte.
  const std::string original =
      "# from DHCP\nsearch lan\nnameserver 192.168.1.1\noptions edns0" + std::string(5000, ' ');
  write(original);
  const ino_t before = inode();
  ResolverFile file(path_);
  ASSERT_TRUE(file.use({"10.2.0.1", "2001:db8::53"}));
  EXPECT_EQ(read(), resolver_text({"10.2.0.1", "2001:db8::53"}));
  // The newline in front of the first server shows that it starts a line of its own; a resolver
  // would not read it in the middle of another line.
  EXPECT_NE(read().find("\nnameserver 10.2.0.1\nnameserver 2001:db8::53\n"), std::string::npos);
  // A second use (a re-applied tunnel) keeps the first original.
  ASSERT_TRUE(file.use({"10.3.0.1"}));
  EXPECT_EQ(read(), resolver_text({"10.3.0.1"}));
  ASSERT_TRUE(file.restore());
  EXPECT_EQ(read(), original);
  EXPECT_EQ(inode(), before);  // the same file: a bind mount stays intact
  // Nothing kept any more: a further restore leaves the file alone.
  write("changed by someone else\n");
  ASSERT_TRUE(file.restore());
  EXPECT_EQ(read(), "changed by someone else\n");
}

TEST_F(ResolverFileTest, AFileThatWasMissingIsRemovedAgain) {
  // SetUp makes only the directory, so no file exists here and restoring means deleting the one
  // use() created.
  ResolverFile file(path_);
  ASSERT_TRUE(file.use({"10.2.0.1"}));
  EXPECT_TRUE(fs::exists(path_));
  ASSERT_TRUE(file.restore());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ResolverFileTest, AnEmptyPathLeavesDnsAlone) {
  ResolverFile file("");
  EXPECT_TRUE(file.use({"10.2.0.1"}));
  EXPECT_TRUE(file.restore());
}

TEST_F(ResolverFileTest, AFileThatCannotBeWrittenIsAnErrorNamingIt) {
  // A missing parent folder makes the write fail even for root, which file permissions would not
  // stop.
  ResolverFile file(directory_ / "missing-folder" / "resolv.conf");
  const auto used = file.use({"10.2.0.1"});
  ASSERT_FALSE(used);
  EXPECT_NE(used.error().find("missing-folder"), std::string::npos) << used.error();
}

}  // namespace
}  // namespace qv::netext::network
