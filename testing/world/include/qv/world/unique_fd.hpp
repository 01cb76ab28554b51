#pragma once

#include "qv/base/unique_fd.hpp"

namespace qv::world {

using base::UniqueFd;

}  // namespace qv::world
