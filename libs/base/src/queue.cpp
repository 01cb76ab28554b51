/*
 * Gives fixed text for a TrySendError; a value outside the enum reads as closed.
 */
#include "qv/base/queue.hpp"

namespace qv::base {

std::string_view describe(TrySendError error) {
  switch (error) {
    case TrySendError::full:
      return "no available capacity";
    case TrySendError::closed:
      return "channel closed";
  }
  return "channel closed";
}

}  // namespace qv::base
