#pragma once

// The designated browser's interception for one run of the proxy: made at the start, its rules
// following the controller's policy, removed at the stop. Thread-safe; once ended, nothing
// more reaches the table.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qv/base/result.hpp"
#include "qv/browser_proxy_core/flow_decision.hpp"
#include "qv/netext/browser_interception.hpp"

namespace qv::browser_daemon {

using BrowserInterceptionMaker =
    std::function<Result<std::unique_ptr<netext::BrowserInterception>, std::string>(
        asio::any_io_executor, netext::BrowserInterceptionOptions, netext::RedirectedFlowHandler)>;

// What the daemon's configuration says of the browser.
struct BrowserSetup {
  // Where the redirected connections and their direct connections run.
  asio::any_io_executor executor;
  netext::BrowserInterceptionOptions options;
  BrowserInterceptionMaker make;  // netext::make_browser_interception, or a test's own
};

class BrowserTable {
 public:
  explicit BrowserTable(std::unique_ptr<netext::BrowserInterception> interception)
      : interception_(std::move(interception)) {}

  // Applies the rules of `policy` when they differ from the table's.
  void follow(const browser_proxy_core::ProxyPolicy& policy);
  // Removes the table.
  void end();

 private:
  std::mutex mutex_;
  std::unique_ptr<netext::BrowserInterception> interception_;
  std::optional<netext::BrowserRules> rules_;
};

}  // namespace qv::browser_daemon
