// Built without sd-bus: the machine's sleep is not followed.

#include "qv/base/log.hpp"
#include "qv/netext/service_host.hpp"

namespace qv::netext {

std::unique_ptr<SleepWatcher> watch_logind_sleep(SleepHandlers) {
  base::log::info("qv_netext::service", "sleep is not followed: built without sd-bus");
  return nullptr;
}

}  // namespace qv::netext
