/*
 * Tells the split proxy which address ranges lie inside the tunnel and when the tunnel ends. The
 * proxy is held weakly and called after the lock is released, so it can call inside() from a
 * notification without a deadlock.
 */
#include "qv/tunnel_extension/split_proxy_link.hpp"

namespace qv::tunnel_extension {

void SplitProxyLink::tunnelApplied(const TunnelSettings& settings) {
  // No value means that no tunnel mode is in force; an empty list means one without a readable
  // range.
  std::optional<std::vector<Cidr>> ranges;
  if (settings.mode == "tunnel") {
    ranges.emplace();
    for (const auto* texts : {&settings.addresses, &settings.dnsServers}) {
      for (const auto& text : *texts) {
        if (auto cidr = Cidr::from(text)) ranges->push_back(std::move(*cidr));
      }
    }
  }
  std::shared_ptr<SplitProxy> proxy;
  {
    std::lock_guard guard(lock);
    // Applying the same ranges again does not disturb the proxy.
    if (inside_ == ranges) return;
    inside_ = std::move(ranges);
    proxy = proxy_.lock();
  }
  if (proxy) proxy->insideChanged();
}

void SplitProxyLink::tunnelEnded(bool byUser) {
  std::shared_ptr<SplitProxy> proxy;
  bool changed = false;
  {
    std::lock_guard guard(lock);
    changed = inside_.has_value();
    inside_.reset();
    // An end not made by the user matters only if ranges were set.
    if (byUser || changed) proxy = proxy_.lock();
  }
  if (!proxy) return;
  if (byUser) {
    proxy->cancelProxy();
  } else {
    proxy->insideChanged();
  }
}

std::optional<std::vector<Cidr>> SplitProxyLink::inside() const {
  std::lock_guard guard(lock);
  return inside_;
}

void SplitProxyLink::setProxy(std::weak_ptr<SplitProxy> proxy) {
  std::lock_guard guard(lock);
  proxy_ = std::move(proxy);
}

}  // namespace qv::tunnel_extension
