/*
 * Gives the session's coroutines their shared helpers: random draws, the idle measure and the
 * building of one frame. A failed random source travels up as a `Session` error from random_u32
 * through mask to encode, so a frame that needs a key is not built without one.
 */
#include "session_state.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace qv::stealth::session::detail {

namespace ws = stealth_proto::ws;

Result<std::uint32_t, Error> random_u32() {
  std::uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    return unexpected(Error::Session{"no random source"});
  }
  return value;
}

Result<std::uint32_t, Error> State::padding_draw() const {
  if (!padding_random) return random_u32();
  if (auto drawn = padding_random()) return *drawn;
  return unexpected(Error::Session{"no random source"});
}

void State::touch() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  // A clock reading before `start` counts as 0; cast unclamped, a negative count would become a
  // huge unsigned time.
  last_activity_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
}

base::Clock::Duration State::idle() const {
  // touch() drops the fraction of a millisecond, so this can read up to 1 ms too long.
  const auto idle = clock.now() - start - std::chrono::milliseconds(last_activity_ms);
  return std::max(idle, base::Clock::Duration::zero());
}

Result<std::optional<ws::MaskingKey>, Error> State::mask() const {
  if (role == Role::server) return std::optional<ws::MaskingKey>();
  auto random = random_u32();
  if (!random) return unexpected(std::move(random.error()));
  ws::MaskingKey key{};
  std::memcpy(key.data(), &*random, key.size());
  return std::optional<ws::MaskingKey>(key);
}

Result<Bytes, Error> State::encode(std::uint8_t opcode,
                                   std::span<const std::uint8_t> payload) const {
  auto key = mask();
  if (!key) return unexpected(std::move(key.error()));
  Bytes frame;
  // 8 bytes hold the header of a masked frame with a 16-bit length: 2 + 2 + 4.
  frame.reserve(payload.size() + 8);
  if (auto encoded = ws::encode(frame, opcode, payload, *key); !encoded) {
    return unexpected(Error::Session{encoded.error().text()});
  }
  return frame;
}

}  // namespace qv::stealth::session::detail
