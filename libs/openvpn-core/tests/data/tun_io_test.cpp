// TunReader and TunWriter on a real TUN device (IFF_TUN | IFF_NO_PI) in a network namespace
// of the test's own. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "data/packet_io.hpp"

namespace qv::openvpn_core::data {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Adds the header as big-endian 16-bit words, folds the carries back into the low 16 bits and
// inverts the result. The checksum field must be zero while this runs. For the text "first" the
// words add up to 0xD948, which gives 0x26B7.
std::uint16_t ip_checksum(const std::uint8_t* header, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    sum += std::uint32_t(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

// An IPv4 UDP packet (UDP checksum 0: none) from 10.9.0.2:4000 to 10.9.0.1:`port`.
Bytes udp_packet(std::uint16_t port, std::string_view text) {
  // The 28 bytes are a 20-byte IPv4 header without options and an 8-byte UDP header.
  Bytes packet(28 + text.size());
  const std::size_t total = packet.size();
  // 0x45 means version 4 with a header of five 32-bit words. 0x40 sets the don't-fragment flag, 64
  // is the time to live and 17 is UDP. The two zeros after it hold the checksum's place until it
  // is computed.
  const std::uint8_t header[20] = {0x45,
                                   0,
                                   std::uint8_t(total >> 8),
                                   std::uint8_t(total),
                                   0,
                                   1,
                                   0x40,
                                   0,
                                   64,
                                   17,
                                   0,
                                   0,
                                   10,
                                   9,
                                   0,
                                   2,
                                   10,
                                   9,
                                   0,
                                   1};
  std::memcpy(packet.data(), header, 20);
  const std::uint16_t sum = ip_checksum(packet.data(), 20);
  packet[10] = std::uint8_t(sum >> 8);
  packet[11] = std::uint8_t(sum);
  // The UDP length counts its own 8-byte header as well as the text.
  const std::size_t udp = 8 + text.size();
  // 0x0fa0 is the source port, 4000.
  const std::uint8_t udp_header[8] = {0x0f,
                                      0xa0,
                                      std::uint8_t(port >> 8),
                                      std::uint8_t(port),
                                      std::uint8_t(udp >> 8),
                                      std::uint8_t(udp),
                                      0,
                                      0};
  std::memcpy(packet.data() + 20, udp_header, 8);
  std::memcpy(packet.data() + 28, text.data(), text.size());
  return packet;
}

class TunIo : public testing::Test {
 protected:
  // Runs `body` on a thread in a new network namespace that holds the TUN "qvdata0" with
  // 10.9.0.1/24 and fd09::1/64, up. Skips without the rights.
  template <class Body>
  void in_namespace(Body body) {
    // The thread only notes the reason; the skip itself is raised on the test's own thread, after
    // the join.
    std::string skip;
    std::thread thread([&] {
      // This moves just the calling thread into the new namespace, so the rest of the test process
      // keeps its network. Sockets that the body opens on this thread belong to the new one.
      if (::unshare(CLONE_NEWNET) != 0) {
        skip = "needs root for a network namespace";
        return;
      }
      // Non-blocking mode lets a read on an empty device return EAGAIN instead of waiting, which
      // the reader test relies on to finish.
      const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        skip = "no /dev/net/tun";
        return;
      }
      ifreq request{};
      std::strcpy(request.ifr_name, "qvdata0");
      // Without packet information, each read or write starts directly at the IP header.
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      // The device must exist before the ip commands can name it. The nodad option skips duplicate
      // address detection, so the IPv6 address is usable at once.
      ASSERT_EQ(::ioctl(fd, TUNSETIFF, &request), 0);
      // Children start in the calling thread's namespace.
      ASSERT_EQ(std::system("ip link set qvdata0 up && ip addr add 10.9.0.1/24 dev qvdata0 && "
                            "ip -6 addr add fd09::1/64 dev qvdata0 nodad"),
                0);
      // A failed assertion in the body returns from the body alone, so the descriptor is still
      // closed afterwards.
      body(fd);
      ::close(fd);
    });
    thread.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
};

int udp_socket(int family) {
  return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void send_to(int fd, const char* address, std::string_view text) {
  // A colon marks an IPv6 address. The destinations used are neighbours on the device's subnets
  // and not its own addresses, so the kernel routes the datagrams out through the TUN, where the
  // reader finds them.
  if (std::strchr(address, ':')) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    ::inet_pton(AF_INET6, address, &to.sin6_addr);
    ASSERT_EQ(
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        ssize_t(text.size()));
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ASSERT_EQ(
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        ssize_t(text.size()));
  }
}

TEST_F(TunIo, ReaderKeepsIpv4UntilEmptyAndDropsIpv6) {
  in_namespace([](int tun) {
    TunReader reader(tun);
    // Room for two packets, one fewer than the IPv4 datagrams sent below, so a single read cannot
    // take them all.
    PacketBatch batch(2, 1500, 24);
    // Whatever the kernel sent when the device came up (IPv6 announcements) goes first.
    while (reader.read(batch).value_or(0) > 0) batch.clear();
    batch.clear();
    // The device's start-up traffic may already have been counted, so the test compares against
    // this value.
    const std::uint64_t ipv6_before = reader.dropped_ipv6();

    const int v4 = udp_socket(AF_INET);
    const int v6 = udp_socket(AF_INET6);
    send_to(v4, "10.9.0.2", "one");
    send_to(v6, "fd09::2", "six-a");
    send_to(v4, "10.9.0.2", "two");
    send_to(v6, "fd09::2", "six-b");
    send_to(v4, "10.9.0.2", "three");

    // This read takes "one", passes over "six-a", takes "two" and stops because the batch is full.
    auto read = reader.read(batch);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(*read, 2u);  // the batch is full
    std::vector<std::string> texts;
    auto collect = [&] {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto packet = batch[i];
        ASSERT_EQ(packet[0] >> 4, 4);
        // Bytes 2 and 3 hold the IPv4 total length, so this shows that the packet was neither cut
        // nor padded.
        ASSERT_EQ(packet.size(), std::size_t(packet[2] << 8 | packet[3]));
        texts.emplace_back(reinterpret_cast<const char*>(packet.data()) + 28, packet.size() - 28);
      }
    };
    collect();
    // Clearing makes room again. The next read passes over "six-b", takes "three" and finds the
    // device empty.
    batch.clear();
    read = reader.read(batch);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(*read, 1u);  // then nothing more: EAGAIN ends the read
    collect();
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
    // At least two, because the kernel may send IPv6 packets of its own in the meantime.
    EXPECT_GE(reader.dropped_ipv6() - ipv6_before, 2u);
    ::close(v4);
    ::close(v6);
  });
}

TEST_F(TunIo, WriterDeliversPacketsToTheSystem) {
  in_namespace([](int tun) {
    const int listener = udp_socket(AF_INET);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5555);
    ::inet_pton(AF_INET, "10.9.0.1", &at.sin_addr);
    // The socket must be bound before anything is written, or the kernel has no receiver for the
    // datagrams and drops them.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // A lost packet makes recv fail after ten seconds instead of blocking the test for good.
    timeval wait{10, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    TunWriter writer(tun);
    for (std::string_view text : {"first", "second"}) {
      auto written = writer.write(udp_packet(5555, text));
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_EQ(*written, TunWriter::Outcome::Written);
    }
    char buffer[64];
    for (std::string_view text : {"first", "second"}) {
      const ssize_t got = ::recv(listener, buffer, sizeof buffer, 0);
      // A failed recv returns -1, which is raised to 0 so that the comparison sees an empty text
      // and not a huge size.
      ASSERT_EQ(std::string_view(buffer, std::size_t(std::max<ssize_t>(got, 0))), text);
    }
    EXPECT_FALSE(writer.write(Bytes{}).has_value());  // the device refuses an empty packet
    ::close(listener);
  });
}

}  // namespace
}  // namespace qv::openvpn_core::data
