#pragma once

// The connections of an owner that were handed to the life cycle's close and whose engines are
// not yet turned off, and the peers of an owner whose release at the service is under way. Both
// run in the background. A stop waits for the closes before it is answered, since the system
// makes the next session's TUN device (of the same name) right after; the system's stop also
// waits, within a bound, for the releases, since the process may end right after it.
// Thread-safe.

#include <asio/awaitable.hpp>
#include <memory>

namespace qv::vpn_core {

class Owner;

// Counts one close of a connection of `owner` while the returned mark lives.
std::shared_ptr<void> begin_closing(const Owner& owner);

// Waits until no close of a connection of `owner` is under way.
asio::awaitable<void> closes_done(const Owner& owner);

// Counts one release of a peer of `owner` while the returned mark lives.
std::shared_ptr<void> begin_releasing(const Owner& owner);

// Waits until no release of a peer of `owner` is under way.
asio::awaitable<void> releases_done(const Owner& owner);

}  // namespace qv::vpn_core
