#pragma once

// The device watch: notices that this computer was removed from the account on the website
// and signs out with the reason device_removed. One task for the app's life.

#include <asio/awaitable.hpp>
#include <chrono>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/host.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/result.hpp"

namespace qv::account {

class DeviceWatch {
 public:
  struct Periods {
    // From the end of one check to the start of the next.
    base::Clock::Duration pause = std::chrono::seconds(60);
    // The bound on one device-status request, on the account's clock.
    base::Clock::Duration request_bound = std::chrono::seconds(15);
  };

  // Both references outlive run().
  DeviceWatch(Host& host, Account& account, Periods periods)
      : host_(host), account_(account), periods_(periods) {}
  DeviceWatch(Host& host, Account& account) : DeviceWatch(host, account, Periods{}) {}

  // Checks at once, then `pause` after the end of each check, until `stop` is cancelled. A
  // sign-out it starts runs to its end first.
  asio::awaitable<void> run(base::CancelToken stop);

  // One check: nothing while signed out; failures only logged at debug level; a removed device
  // signs out with device_removed.
  asio::awaitable<void> check(const base::CancelToken& stop);

  // GET "/api/mobile/device/status" with `token`: whether the answer (200, a JSON object) has
  // "deviceRemoved" true. Api errors "request failed: {}", "status={}" or "invalid JSON".
  asio::awaitable<Result<bool, AppError>> device_removed(base::SecureString token);

 private:
  Host& host_;
  Account& account_;
  Periods periods_;
};

}  // namespace qv::account
