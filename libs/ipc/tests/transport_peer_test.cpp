/*
 * Tests the check of who is at the other end of a socket: the same user passes, another user is
 * refused with its uid, and a descriptor without credentials gives a system error. The second case
 * needs root, because a forked child has to change its user before it connects.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "qv/ipc/peer_verify.hpp"
#include "qv/ipc/socket_listener.hpp"
#include "transport_test_support.hpp"

namespace qv::ipc {
namespace {

using transport_test::connect_to;
using transport_test::TempDir;

TEST(TransportPeerTest, PeerOfTheSameUserPasses) {
  TempDir dir;
  auto listener = SocketListener::bind(dir.path() / "service.sock");
  ASSERT_TRUE(listener);
  SocketFd client = connect_to(listener->path());
  ASSERT_TRUE(client);
  auto stream = listener->accept();
  ASSERT_TRUE(stream);
  // The check works from both ends, for the accepted stream and for the connecting client.
  EXPECT_TRUE(verify_peer(stream->get()));
  EXPECT_TRUE(verify_peer(client.get()));
}

// A listener in the abstract namespace, which has no file permission to keep another user
// out, so that a child that gave up root can connect.
SocketFd abstract_listener(sockaddr_un& address) {
  SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  address = {};
  address.sun_family = AF_UNIX;
  // The process id keeps test runs going on at the same time from using the same name.
  const std::string name = "qv-transport-peer-" + std::to_string(::getpid());
  // The first byte of sun_path stays zero, which on Linux marks an abstract name, so the text
  // starts at index 1.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length ends with the name, because in the abstract namespace further zero bytes would
  // count as part of it.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return SocketFd();
  }
  return fd;
}

TEST(TransportPeerTest, PeerOfAnotherUserIsRefusedWithItsUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  constexpr uid_t kNobody = 65534;
  sockaddr_un address{};
  SocketFd listener = abstract_listener(address);
  ASSERT_TRUE(listener);
  // Rebuilds the same length from the address. This works because the address was zeroed, so the
  // name is followed by a zero byte.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                             std::strlen(address.sun_path + 1));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    int fd = -1;
    char byte = 0;
    // The group goes first, since after setuid the child no longer has the right to change it. The
    // read then blocks, keeping the child connected while its credentials are checked; the
    // parent's close ends it with 0, which counts as success.
    const bool ok = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
                    (fd = ::socket(AF_UNIX, SOCK_STREAM, 0)) >= 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    ::read(fd, &byte, 1) >= 0;  // until the parent has checked and closed
    ::_exit(ok ? 0 : 1);
  }

  SocketFd stream(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(stream);
  auto verified = verify_peer(stream.get());
  // Has to come before waitpid(), as the child waits for this close and both would hang.
  stream.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Separates a child that failed to switch user or connect from a wrong verdict of verify_peer().
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), Error(Error::UntrustedPeer{kNobody}));
  EXPECT_EQ(verified.error().text(),
            "the other end of the socket runs as user 65534, not as this app");
}

TEST(TransportPeerTest, NoCredentialsIsIo) {
  // A pipe has a valid descriptor but no peer credentials, so the failure must come out as Io and
  // not as a foreign user.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto verified = verify_peer(pipe_fds[0]);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), "socket I/O: Socket operation on non-socket");
}

}  // namespace
}  // namespace qv::ipc
