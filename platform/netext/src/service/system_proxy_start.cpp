/*
 * Starts the proxy service on the real system, with logind's sleep signals as the one hook its
 * host is given.
 */
#include "qv/netext/proxy_service.hpp"
#include "qv/netext/service_host.hpp"

namespace qv::netext {

Result<std::unique_ptr<SystemProxyService>, std::string> SystemProxyService::start(
    ProxyServiceOptions options) {
  return start_system_proxy_service(std::move(options),
                                    ProxyServiceHost{.watch_sleep = watch_logind_sleep});
}

}  // namespace qv::netext
