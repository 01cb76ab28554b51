/*
 * Tests how a listening socket is put at a path, depending on what is there already: nothing, a
 * file or directory, a symbolic link, a live listener or a stale socket. Each test gets its own
 * temporary directory, whose entries show whether bind() left something behind. Where a listener
 * should work, expect_accepts() sends a line through it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qv/ipc/socket_lines.hpp"
#include "qv/ipc/socket_listener.hpp"
#include "transport_test_support.hpp"

namespace qv::ipc {
namespace {

namespace fs = std::filesystem;
using transport_test::connect_to;
using transport_test::TempDir;

class TransportListenerTest : public ::testing::Test {
 protected:
  // Declared before socket, whose initialiser uses its path.
  TempDir dir;
  fs::path socket = dir.path() / "service.sock";

  // Entries of the directory, to see that nothing is left beside the socket.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A line sent from a fresh client arrives at the listener's accepted stream.
void expect_accepts(const SocketListener& listener) {
  // On a Unix socket the connection is queued by the kernel, so connecting before accept() works
  // in a single thread.
  SocketFd client = connect_to(listener.path());
  ASSERT_TRUE(client);
  auto stream = listener.accept();
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE(write_line(client.get(), "ping"));
  LineReader reader(stream->get());
  EXPECT_EQ(transport_test::next_text(reader), "ping");
}

TEST_F(TransportListenerTest, BindsWhereNothingExistsWithOwnerOnlyPermission) {
  auto listener = SocketListener::bind(socket);
  ASSERT_TRUE(listener) << listener.error().text();
  struct stat status {};
  // lstat looks at the entry itself, so a link to a socket would not pass for one.
  ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  // The mask keeps the permission bits with set-uid, set-gid and sticky, so none of those may be
  // set either.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  // The private directory it was bound in is gone.
  EXPECT_EQ(entries(), std::vector<std::string>{"service.sock"});
  expect_accepts(*listener);
}

TEST_F(TransportListenerTest, RelativePathBindsInTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // A bare file name has no directory part, which bind() must treat as the working directory.
  auto listener = SocketListener::bind("relative.sock");
  // Restored before the first assertion, since a failing ASSERT returns and would leave later
  // tests in the wrong directory.
  fs::current_path(previous);
  ASSERT_TRUE(listener) << listener.error().text();
  EXPECT_EQ(entries(), std::vector<std::string>{"relative.sock"});
}

TEST_F(TransportListenerTest, SomethingElseAtThePathIsNotASocketAndStays) {
  { std::ofstream(socket) << "keep me"; }
  auto listener = SocketListener::bind(socket);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().text(), socket.string() + " exists and is not a socket");
  // The error alone is not enough: the file must still have its content.
  std::ifstream file(socket);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "keep me");

  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  EXPECT_EQ(SocketListener::bind(folder).error(), Error(Error::NotASocket{folder.string()}));
}

TEST_F(TransportListenerTest, SymbolicLinkIsNotFollowed) {
  // The link points at a live listener, so following it would give "already listens" instead of
  // "not a socket".
  auto target = SocketListener::bind(socket);
  ASSERT_TRUE(target);
  const fs::path link = dir.path() / "link.sock";
  fs::create_symlink(socket, link);
  EXPECT_EQ(SocketListener::bind(link).error(), Error(Error::NotASocket{link.string()}));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(TransportListenerTest, LiveListenerIsInUseAndKeepsServing) {
  auto first = SocketListener::bind(socket);
  ASSERT_TRUE(first);
  // Finding out whether someone listens takes a connection to the path, which the first listener
  // then has in its queue.
  auto second = SocketListener::bind(socket);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another service already listens on " + socket.string());
  // The probe's connection is closed at once: the first listener sees it end.
  auto probe = first->accept();
  ASSERT_TRUE(probe);
  // The probe must be taken off the queue first; otherwise expect_accepts() would get it in place
  // of its own client and read an end instead of "ping".
  LineReader reader(probe->get());
  EXPECT_EQ(transport_test::next_text(reader), "<end>");
  expect_accepts(*first);
}

TEST_F(TransportListenerTest, StaleSocketIsReplaced) {
  { ASSERT_TRUE(SocketListener::bind(socket)); }
  // Closing a listener does not remove its file. Nobody answers there any more, which sets this
  // case apart from a live one.
  ASSERT_TRUE(fs::is_socket(socket));  // left behind by the closed listener
  auto listener = SocketListener::bind(socket);
  ASSERT_TRUE(listener) << listener.error().text();
  expect_accepts(*listener);
  EXPECT_EQ(entries(), std::vector<std::string>{"service.sock"});
}

TEST_F(TransportListenerTest, SystemFailuresAreIo) {
  auto missing = SocketListener::bind(dir.path() / "missing" / "service.sock");
  ASSERT_FALSE(missing);
  // The missing parent directory is reported, not created.
  EXPECT_EQ(missing.error().text(), "socket I/O: No such file or directory");

  // 120 characters are fine for a file name on Linux, but a socket address holds a path of at most
  // 108 bytes.
  auto too_long = SocketListener::bind(dir.path() / std::string(120, 'n'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "socket I/O: File name too long");
  // Failed attempts must not leave a private directory behind.
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace qv::ipc
