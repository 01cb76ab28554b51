#pragma once

// What the account tests share: tokens made the way the service mints them, fixed clocks and
// device facts, coroutines run to their end, and an Account over a local service and a user
// keychain in a folder of the test's own.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/desktop_records.hpp"
#include "qv/base/clock.hpp"
#include "qv/keychain/user_keychain.hpp"
#include "qv/local_service/local_service.hpp"
#include "recording_host.hpp"
#include "user_keychain_fixture.hpp"

namespace qv::account::testing {

inline constexpr std::uint64_t kNow = 1'800'000'000;
inline constexpr std::uint64_t kDay = 86'400;
// A bound on waits that only a fault reaches.
inline constexpr std::chrono::seconds kGenerous{20};

// The address of Ann, the user most tests sign in as.
inline const std::string kEmail = "ann@example.com";
// Where the app exchanges a browser sign-in's code.
inline const std::string kExchangePath = "/api/app/auth/browser/exchange";

class FixedWallClock final : public base::WallClock {
 public:
  std::uint64_t unix_seconds() const override { return now.load(); }
  std::atomic<std::uint64_t> now{kNow};
};

class FixedDeviceFacts final : public DeviceFactsSource {
 public:
  DeviceFacts facts() const override { return value; }
  DeviceFacts value{.host_name = "studio", .serial = "C02XYZ", .os = {14, 2, 1}};
};

// "header.payload.signature" with `claims` as the unpadded base64url payload.
std::string make_token(const nlohmann::json& claims);
// The claims of a desktop token of `user_id` expiring at `exp`.
nlohmann::json desktop_claims(const std::string& user_id, std::uint64_t exp);

// Ann with her address only.
qv::local_service::SeededUser ann();
// A scripted answer of the service.
qv::local_service::ScriptedAnswer answer(int status, std::string body);

using keychain::testing::run;

// A shared_ptr that does not own `object` (for calls that keep their host or account).
template <class T>
std::shared_ptr<T> unowned(T& object) {
  return std::shared_ptr<T>(&object, [](T*) {});
}

// An Account on the local service's website, the keychain's sealed files (or the Secret
// Service of the session the test started), fixed clocks and device facts.
class AccountWorld {
 public:
  struct Options {
    std::chrono::milliseconds total_timeout = std::chrono::seconds(20);
    // A base URL other than the service's (a port where nothing listens).
    std::optional<std::string> base_url;
    // Keep the keychain in a gnome-keyring Secret Service on a bus of the test's own, instead
    // of the sealed files.
    bool keyring = false;
    qv::local_service::AccountSettings accounts;
    // The account's clock (a virtual one); the fixture's steady clock when null.
    base::Clock* clock = nullptr;
  };
  // Options with the account on `clock`.
  static Options on_clock(base::Clock& clock) {
    Options o;
    o.clock = &clock;
    return o;
  }
  explicit AccountWorld(Options options);
  AccountWorld() : AccountWorld(Options{}) {}
  ~AccountWorld();

  qv::local_service::LocalService& service() { return *service_; }
  Account& account() { return *account_; }
  keychain::UserKeychain& keychain() { return *keychain_; }
  const keychain::SealedFilesPlace& place() const { return place_; }
  // The token kept in the session item, "" when none.
  std::string kept_token();
  // Signs in with a password; whether the step is "signed_in".
  bool password_sign_in(const std::string& email, const std::string& password);
  // The VPN API's verdict on `token`: "ok" or the error's text.
  std::string vpn_api_verdict(const std::string& token);
  // Refreshes the session while the service holds the refresh back with `held`, signing out
  // (in memory) once the request has arrived.
  Result<DesktopUser, AppError> refresh_signing_out_meanwhile(
      qv::local_service::ScriptedAnswer held);

  keychain::testing::TestFolder folder;
  FixedWallClock wall;
  FixedDeviceFacts device;
  RecordingHost host;

 private:
  std::optional<keychain::testing::PrivateSession> session_;
  base::SteadyClock clock_;
  asio::thread_pool pool_{2};
  keychain::SealedFilesPlace place_;
  std::unique_ptr<qv::local_service::LocalService> service_;
  std::unique_ptr<keychain::UserKeychain> keychain_;
  std::unique_ptr<Account> account_;
};

}  // namespace qv::account::testing
