#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>

#include "qv/base/one_shot.hpp"

namespace qv::vpn_core {

// Blocks the calling thread until `done` is answered or its sender dropped, or until `limit`
// has passed; false when the limit passed. The wait on `done` runs as a task on `executor`, so
// the caller must not be one of the threads that run it.
bool wait_outside(base::OneShotReceiver<void> done, const asio::any_io_executor& executor,
                  std::chrono::milliseconds limit);

}  // namespace qv::vpn_core
