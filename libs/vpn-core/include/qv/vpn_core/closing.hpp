#pragma once

// The connections of an owner that were handed to the life cycle's close and whose engines are
// not yet turned off. Closing runs in the background; a stop waits for it before it is
// answered, since the system makes the next session's TUN device (of the same name) right
// after. Thread-safe.

#include <asio/awaitable.hpp>
#include <memory>

namespace qv::vpn_core {

class Owner;

// Counts one close of a connection of `owner` while the returned mark lives.
std::shared_ptr<void> begin_closing(const Owner& owner);

// Waits until no close of a connection of `owner` is under way.
asio::awaitable<void> closes_done(const Owner& owner);

}  // namespace qv::vpn_core
