/*
 * Passes datagrams between a client and a server on one thread, altering the server's data packets
 * on the way. run() polls both sockets, records data packets as they arrive and gives the server's
 * to from_server(), which sends, repeats, holds or forges them through to_client(). The mutex
 * guards the counters and the recordings, which other threads read, while the mode is atomic and
 * the remaining packet state belongs to the relay thread.
 */
#include "openvpn_relay.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::local_service {
namespace {

// Must stay larger than kStaleDistance, or the packet to be replayed would already be overwritten.
constexpr std::size_t kRing = 128;
constexpr std::uint64_t kStaleEvery = 16;
constexpr std::uint64_t kStaleDistance = 80;
constexpr std::uint32_t kForgedIdAhead = 100;
constexpr std::size_t kRecorded = 256;
// Bounds the delay of a held packet when no second one comes to swap with it.
constexpr auto kHoldAtMost = std::chrono::milliseconds(20);

// The opcode is the top five bits of the first byte, and 6 and 9 are OpenVPN's two data packet
// forms. A first byte of 0x48 gives 9.
bool is_data_packet(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return false;
  const int opcode = data[0] >> 3;
  return opcode == 6 || opcode == 9;
}

sockaddr_in address_of(const std::string& address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  return at;
}

std::string errno_text(std::string_view what) {
  return fmt::format("relay: {}: {}", what, std::strerror(errno));
}

}  // namespace

Result<std::unique_ptr<UdpRelay>, std::string> UdpRelay::start(const std::string& address,
                                                               std::uint16_t port,
                                                               std::uint16_t server_port) {
  const int listen_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int server_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto fail = [&](std::string_view what) {
    auto text = errno_text(what);
    for (int fd : {listen_fd, server_fd, stop_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return unexpected(std::move(text));
  };
  if (listen_fd < 0 || server_fd < 0 || stop_fd < 0) return fail("socket");
  const sockaddr_in listen_at = address_of(address, port);
  const sockaddr_in server_at = address_of(address, server_port);
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&listen_at), sizeof listen_at) != 0) {
    return fail(fmt::format("bind {}:{}", address, port));
  }
  // Connecting a UDP socket fixes where send() goes and makes the kernel drop datagrams from other
  // senders.
  if (::connect(server_fd, reinterpret_cast<const sockaddr*>(&server_at), sizeof server_at) != 0) {
    return fail("connect");
  }
  return std::unique_ptr<UdpRelay>(new UdpRelay(listen_fd, server_fd, stop_fd));
}

UdpRelay::UdpRelay(int listen_fd, int server_fd, int stop_fd)
    : listen_fd_(listen_fd), server_fd_(server_fd), stop_fd_(stop_fd), recent_(kRing) {
  thread_ = std::thread([this] { run(); });
}

// The thread is joined before the descriptors it polls are closed.
UdpRelay::~UdpRelay() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  for (int fd : {listen_fd_, server_fd_, stop_fd_}) ::close(fd);
}

RelayCounts UdpRelay::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::vector<std::vector<std::uint8_t>> UdpRelay::recorded(bool from_server) const {
  std::lock_guard lock(mutex_);
  return recorded_[from_server ? 1 : 0];
}

// Called before the mode is applied, so the recordings hold what each side really sent, without
// replays or forgeries. Once 256 are kept, the oldest makes room.
void UdpRelay::record(bool from_server, const std::uint8_t* data, std::size_t size) {
  if (!is_data_packet(data, size)) return;
  std::lock_guard lock(mutex_);
  auto& list = recorded_[from_server ? 1 : 0];
  if (list.size() == kRecorded) list.erase(list.begin());
  list.emplace_back(data, data + size);
}

void UdpRelay::run() {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}};
    // With a packet held, poll wakes at least every 5 ms so that the age check at the end of the
    // loop gets to run; otherwise it sleeps until something arrives.
    const int ready = ::poll(fds, 3, held_.empty() ? -1 : 5);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t got = ::recvfrom(listen_fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &size);
      if (got >= 0) {
        client_ = from;
        has_client_ = true;
        record(false, buffer.data(), std::size_t(got));
        if (::send(server_fd_, buffer.data(), std::size_t(got), 0) >= 0) {
          std::lock_guard lock(mutex_);
          ++counts_.to_server;
        }
      }
    }
    if (fds[2].revents & POLLIN) {
      const ssize_t got = ::recv(server_fd_, buffer.data(), buffer.size(), 0);
      // Until a client has sent something there is no address to answer, so the server's datagrams
      // are dropped.
      if (got >= 0 && has_client_) {
        record(true, buffer.data(), std::size_t(got));
        from_server(buffer.data(), std::size_t(got));
      }
    }
    if (!held_.empty() && std::chrono::steady_clock::now() - held_since_ >= kHoldAtMost) {
      flush_held();
    }
  }
}

// Sends from the listening socket, so the client sees replies from the address it wrote to. It
// takes the mutex itself, so callers must not hold it: the mutex is not recursive.
void UdpRelay::to_client(const std::uint8_t* data, std::size_t size) {
  if (::sendto(listen_fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&client_),
               sizeof client_) >= 0) {
    std::lock_guard lock(mutex_);
    ++counts_.to_client;
  }
}

// The buffer must not be empty here. Clearing it is what marks that no packet is held.
void UdpRelay::flush_held() {
  to_client(held_.data(), held_.size());
  held_.clear();
}

void UdpRelay::from_server(const std::uint8_t* data, std::size_t size) {
  // Read once, so a set_mode() from another thread cannot change the mode halfway through a
  // packet.
  const RelayMode mode = mode_;
  if (!is_data_packet(data, size) || mode == RelayMode::Pass) {
    // The held packet arrived earlier and goes first, which keeps the order around control packets
    // and after a switch to Pass.
    if (!held_.empty()) flush_held();
    to_client(data, size);
    return;
  }
  const std::uint64_t index = data_packets_++;
  switch (mode) {
    case RelayMode::Pass:
      break;
    case RelayMode::Replay: {
      to_client(data, size);
      to_client(data, size);
      std::uint64_t replayed = 1;
      // The first stale replay comes at index 95, which resends packet 15; index 79 also ends a
      // group of 16 but has no packet 80 back.
      if (index % kStaleEvery == kStaleEvery - 1 && index >= kStaleDistance) {
        const auto& stale = recent_[(index - kStaleDistance) % kRing];
        to_client(stale.data(), stale.size());
        ++replayed;
      }
      recent_[index % kRing].assign(data, data + size);
      // Locked only after the sends, since to_client() locks the same mutex.
      std::lock_guard lock(mutex_);
      counts_.replayed += replayed;
      break;
    }
    case RelayMode::Reorder:
      if (held_.empty()) {
        held_.assign(data, data + size);
        held_since_ = std::chrono::steady_clock::now();
      } else {
        // With A held and B arriving, the client gets B and then A, counted as one reorder. An A
        // that times out in run() goes alone and is not counted.
        to_client(data, size);
        flush_held();
        std::lock_guard lock(mutex_);
        ++counts_.reordered;
      }
      break;
    case RelayMode::Forge: {
      to_client(data, size);
      // Opcode 9 carries a three-byte peer id after the opcode byte, opcode 6 does not. The packet
      // id follows.
      const std::size_t header = (data[0] >> 3) == 9 ? 4 : 1;
      // A packet without room for the id and 16 more bytes, under 24 for opcode 9, is passed on
      // but not forged.
      if (size < header + 4 + 16) break;
      std::vector<std::uint8_t> forged(data, data + size);
      std::uint32_t id = 0;
      std::memcpy(&id, forged.data() + header, 4);
      // The id is in network order, so it is converted for the addition and back: 7 becomes 107.
      id = htonl(ntohl(id) + kForgedIdAhead);
      std::memcpy(forged.data() + header, &id, 4);
      // Flips one bit of the first byte after the id, so the copy differs from the genuine packet
      // there too.
      forged[header + 4] ^= 0x01;
      to_client(forged.data(), forged.size());
      std::lock_guard lock(mutex_);
      ++counts_.forged;
      break;
    }
  }
}

}  // namespace qv::local_service
