/*
 * Keeps the interception's rules in step with the policy, remembering the last rules applied so
 * that an unchanged policy costs no call.
 */
#include "browser_table.hpp"

#include "browser_flows.hpp"
#include "qv/base/log.hpp"

namespace qv::browser_daemon {
namespace {

constexpr std::string_view kLog = "qv_browser_daemon::table";

}  // namespace

void BrowserTable::follow(const browser_proxy_core::ProxyPolicy& policy) {
  const auto rules = browser_rules(policy);
  std::lock_guard lock(mutex_);
  if (!interception_ || rules_ == rules) return;
  auto applied = interception_->apply(rules);
  if (!applied) {
    base::log::error(kLog, "the browser's rules could not be applied: {}", applied.error());
    // Empty never equals real rules, so the next policy is applied even if it matches the last
    // success.
    rules_.reset();
    return;
  }
  rules_ = rules;
  base::log::info(kLog, "browser TCP {}, UDP {}", rules.redirect_tcp ? "redirected" : "untouched",
                  rules.reject_udp ? "rejected" : "untouched");
}

void BrowserTable::end() {
  // Declared outside the locked block, so the interception is destroyed after the mutex is
  // released.
  std::unique_ptr<netext::BrowserInterception> interception;
  {
    std::lock_guard lock(mutex_);
    interception = std::move(interception_);
  }
}

}  // namespace qv::browser_daemon
