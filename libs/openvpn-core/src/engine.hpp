#pragma once

#include <memory>

#include "qv/openvpn_core/protocol.hpp"

// The OpenVPN client protocol itself: the protocol every Client uses unless a test put another
// in its place.
namespace qv::openvpn_core {

std::unique_ptr<Protocol> make_engine();

}  // namespace qv::openvpn_core
