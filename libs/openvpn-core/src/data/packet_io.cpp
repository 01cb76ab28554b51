/*
 * Moves packets between descriptors and the preallocated slots of a PacketBatch. Readers fill the
 * free slots in order and commit what they keep, so a dropped packet leaves no gap. UdpBatch
 * points its message headers straight at those slots and hands many datagrams to the kernel in one
 * call, while the TUN side makes one system call per packet. Interrupted calls are retried, and a
 * descriptor that would block ends the work without an error. The batch is appended to and never
 * cleared here, so the caller clears it between rounds.
 */
#include "data/packet_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::openvpn_core::data {
namespace {

constexpr std::size_t kAlignment = 16;

// Rounds up to the next multiple of 16: 24 bytes of headroom and a 1500-byte slot make 1524, which
// becomes a stride of 1536.
std::size_t aligned(std::size_t size) {
  return (size + kAlignment - 1) / kAlignment * kAlignment;
}

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

// storage_ is sized from stride_, so stride_ must stay declared before it: members are initialized
// in declaration order.
PacketBatch::PacketBatch(std::size_t capacity, std::size_t slot_size, std::size_t headroom)
    : slot_size_(slot_size),
      headroom_(headroom),
      stride_(aligned(headroom + slot_size)),
      storage_(capacity * stride_),
      lengths_(capacity) {}

std::span<std::uint8_t> PacketBatch::operator[](std::size_t index) {
  return {slot(index) + headroom_, lengths_[index]};
}

std::span<const std::uint8_t> PacketBatch::operator[](std::size_t index) const {
  return {storage_.data() + index * stride_ + headroom_, lengths_[index]};
}

std::span<std::uint8_t> PacketBatch::headroom_of(std::size_t index) {
  return {slot(index), headroom_};
}

std::span<std::uint8_t> PacketBatch::next_slot() {
  if (full()) return {};
  return {slot(count_) + headroom_, slot_size_};
}

void PacketBatch::commit(std::size_t length) {
  if (full()) return;
  // Clamping keeps the recorded length inside the slot, so a later read of the packet cannot run
  // into the next one.
  lengths_[count_++] = std::min(length, slot_size_);
}

bool PacketBatch::push(std::span<const std::uint8_t> packet) {
  if (full() || packet.size() > slot_size_) return false;
  std::memcpy(next_slot().data(), packet.data(), packet.size());
  commit(packet.size());
  return true;
}

std::expected<std::size_t, std::error_code> TunReader::read(PacketBatch& batch) {
  std::size_t added = 0;
  while (!batch.full()) {
    // A packet dropped below is not committed, so the next pass gets this same slot again and
    // overwrites it.
    const auto slot = batch.next_slot();
    const ssize_t got = ::read(fd_, slot.data(), slot.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) break;
      return std::unexpected(last_error());
    }
    const auto size = static_cast<std::size_t>(got);
    if (size == 0) break;
    const std::uint8_t version = slot[0] >> 4;
    if (version == 6) {
      ++dropped_ipv6_;
      continue;
    }
    // An IPv4 packet whose header says more than was read (cut by a short slot) is dropped too.
    if (version != 4 || size < 20 || std::size_t(slot[2] << 8 | slot[3]) > size) {
      ++dropped_other_;
      continue;
    }
    batch.commit(size);
    ++added;
  }
  return added;
}

std::expected<TunWriter::Outcome, std::error_code> TunWriter::write(
    std::span<const std::uint8_t> packet) {
  for (;;) {
    const ssize_t sent = ::write(fd_, packet.data(), packet.size());
    // A TUN device takes one whole packet per write, so there is no remainder to send.
    if (sent >= 0) return Outcome::Written;
    if (errno == EINTR) continue;
    if (would_block(errno)) return Outcome::WouldBlock;
    return std::unexpected(last_error());
  }
}

// Both vectors keep this size for the object's life, which also caps how many datagrams go into
// one system call.
UdpBatch::UdpBatch(int fd, std::size_t capacity)
    : fd_(fd), messages_(capacity), vectors_(capacity) {}

std::expected<std::size_t, std::error_code> UdpBatch::receive(PacketBatch& batch) {
  std::size_t added = 0;
  while (!batch.full()) {
    const std::size_t room = std::min(batch.capacity() - batch.size(), messages_.size());
    for (std::size_t i = 0; i < room; ++i) {
      // The kernel writes directly behind each slot's headroom, so in the usual case nothing is
      // copied. The headers are reset on each round because the previous call left its flags and
      // lengths in them.
      vectors_[i] = {batch.slot(batch.size() + i) + batch.headroom(), batch.slot_size()};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    const int got =
        ::recvmmsg(fd_, messages_.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) break;
      if (errno == ECONNREFUSED) continue;  // an ICMP error of an earlier send; nothing lost here
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    // Received datagrams sit in consecutive slots; a truncated one is dropped by moving the
    // later ones down a slot.
    for (int i = 0; i < got; ++i) {
      const auto& header = messages_[std::size_t(i)];
      if (header.msg_hdr.msg_flags & MSG_TRUNC) {
        ++dropped_truncated_;
        continue;
      }
      const std::uint8_t* from =
          static_cast<const std::uint8_t*>(vectors_[std::size_t(i)].iov_base);
      auto to = batch.next_slot();
      // If three datagrams arrive and the second is truncated, the third moves from slot 2 to slot
      // 1. The target is never ahead of the source, so no datagram still to be examined is
      // overwritten.
      if (to.data() != from) std::memmove(to.data(), from, header.msg_len);
      batch.commit(header.msg_len);
      ++added;
    }
    // Fewer datagrams than asked for is taken to mean that the socket is drained, which saves a
    // call that would just report EAGAIN.
    if (std::size_t(got) < room) break;
  }
  return added;
}

std::expected<std::size_t, std::error_code> UdpBatch::send(PacketBatch& batch, std::size_t from) {
  // Without this check the unsigned subtraction below would wrap when `from` lies past the end.
  if (from >= batch.size()) return 0;
  return send_each(batch.size() - from, [&](std::size_t i) {
    const auto packet = batch[from + i];
    return iovec{packet.data(), packet.size()};
  });
}

std::expected<std::size_t, std::error_code> UdpBatch::send(
    std::span<const std::span<const std::uint8_t>> datagrams) {
  return send_each(datagrams.size(), [&](std::size_t i) {
    // iovec has no const form; sending only reads the bytes, so the cast does not lead to a write.
    return iovec{const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
  });
}

template <class VectorAt>
std::expected<std::size_t, std::error_code> UdpBatch::send_each(std::size_t total,
                                                                VectorAt vector_at) {
  // Sends in rounds of at most messages_.size(): 100 datagrams with room for 64 go out as 64 and
  // then 36. A round the kernel takes only in part ends the loop, and the caller resumes from the
  // returned count.
  std::size_t sent = 0;
  while (sent < total) {
    const std::size_t count = std::min(total - sent, messages_.size());
    for (std::size_t i = 0; i < count; ++i) {
      vectors_[i] = vector_at(sent + i);
      messages_[i] = {};
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    const int done = ::sendmmsg(fd_, messages_.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (done < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) break;
      return std::unexpected(last_error());
    }
    sent += std::size_t(done);
    if (std::size_t(done) < count) break;
  }
  return sent;
}

}  // namespace qv::openvpn_core::data
