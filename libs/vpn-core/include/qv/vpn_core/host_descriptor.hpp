#pragma once

#include "qv/base/unique_fd.hpp"

namespace qv::vpn_core::host {

// A tunnel's descriptor, duplicated from the host's, closed when dropped.
using Descriptor = base::UniqueFd;

}  // namespace qv::vpn_core::host
