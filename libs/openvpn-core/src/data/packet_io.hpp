#pragma once

// Batched packet I/O of the data path: packets from and to the TUN descriptor (IFF_NO_PI,
// bare IP packets) and datagrams from and to the connected UDP socket, each through
// preallocated slots, so nothing is allocated per packet.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

namespace qv::openvpn_core::data {

// A fixed number of slots of one size, filled in order. Slots keep `headroom` bytes in front
// of each packet, so a packet can be sealed or framed without moving it.
class PacketBatch {
 public:
  PacketBatch(std::size_t capacity, std::size_t slot_size, std::size_t headroom = 0);

  std::size_t size() const { return count_; }
  std::size_t capacity() const { return lengths_.size(); }
  bool full() const { return count_ == lengths_.size(); }
  bool empty() const { return count_ == 0; }
  std::size_t slot_size() const { return slot_size_; }
  std::size_t headroom() const { return headroom_; }

  // Packet `index` (index < size()).
  std::span<std::uint8_t> operator[](std::size_t index);
  std::span<const std::uint8_t> operator[](std::size_t index) const;
  // The headroom in front of packet `index`.
  std::span<std::uint8_t> headroom_of(std::size_t index);

  // Storage for the next packet (empty when full); commit() makes it a packet of `length`.
  std::span<std::uint8_t> next_slot();
  void commit(std::size_t length);
  // Copies a packet in; false when full or the packet does not fit a slot.
  bool push(std::span<const std::uint8_t> packet);
  void clear() { count_ = 0; }

 private:
  friend class UdpBatch;
  std::uint8_t* slot(std::size_t index) { return storage_.data() + index * stride_; }

  std::size_t slot_size_;
  std::size_t headroom_;
  std::size_t stride_;
  std::vector<std::uint8_t> storage_;
  std::vector<std::size_t> lengths_;
  std::size_t count_ = 0;
};

// Reads the non-blocking TUN descriptor until it has nothing more (EAGAIN) or the batch is
// full. Only IPv4 packets are kept; IPv6 packets are dropped and counted, other bytes too.
class TunReader {
 public:
  explicit TunReader(int fd) : fd_(fd) {}

  // The number of packets added to `batch`; an error other than EAGAIN/EINTR ends the read
  // (what was read stays in the batch).
  std::expected<std::size_t, std::error_code> read(PacketBatch& batch);

  std::uint64_t dropped_ipv6() const { return dropped_ipv6_; }
  std::uint64_t dropped_other() const { return dropped_other_; }

 private:
  int fd_;
  std::uint64_t dropped_ipv6_ = 0;
  std::uint64_t dropped_other_ = 0;
};

// Writes packets to the TUN descriptor, one write each.
class TunWriter {
 public:
  explicit TunWriter(int fd) : fd_(fd) {}

  enum class Outcome { Written, WouldBlock };
  // WouldBlock: the device's queue is full (EAGAIN); the caller waits for it to be writable or
  // drops the packet.
  std::expected<Outcome, std::error_code> write(std::span<const std::uint8_t> packet);

 private:
  int fd_;
};

// recvmmsg/sendmmsg on a connected, non-blocking UDP socket, with message headers made once
// for a batch capacity.
class UdpBatch {
 public:
  UdpBatch(int fd, std::size_t capacity);

  // Receives into the batch's free slots until the socket has nothing more or the batch is
  // full; truncated datagrams are dropped and counted. Returns the number added.
  std::expected<std::size_t, std::error_code> receive(PacketBatch& batch);
  // Sends the packets [from, batch.size()) in as few calls as the kernel takes; returns how
  // many were sent (fewer when the socket would block).
  std::expected<std::size_t, std::error_code> send(PacketBatch& batch, std::size_t from = 0);
  // Sends spans (each a datagram) the same way.
  std::expected<std::size_t, std::error_code> send(
      std::span<const std::span<const std::uint8_t>> datagrams);

  std::uint64_t dropped_truncated() const { return dropped_truncated_; }

 private:
  template <class VectorAt>
  std::expected<std::size_t, std::error_code> send_each(std::size_t total, VectorAt vector_at);

  int fd_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::uint64_t dropped_truncated_ = 0;
};

}  // namespace qv::openvpn_core::data
