#pragma once

#include <cstddef>

#include "qv/api/connect_request.hpp"
#include "qv/vpn/offer.hpp"

namespace qv::vpn {

// An issued peer with the request it was issued for and the rotation its steps used; kept
// by the connection owner and its connection.
struct Issued {
  api::ConnectRequest request;  // the location and the three filter flags
  Offer offer;
  std::size_t start = 0;

  // Whether the peer serves `request`: the same location, byte for byte, and the same
  // filter flags. The offer and the start index play no part.
  bool serves(const api::ConnectRequest& other) const { return request == other; }
};

}  // namespace qv::vpn
