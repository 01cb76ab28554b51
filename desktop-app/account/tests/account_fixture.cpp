/*
 * Builds the world the account tests run in and the small values they feed it. The constructor
 * goes from the keychain's surroundings to the local service, then to the website client and the
 * Account, since the later parts take addresses and references from the earlier ones. The helpers
 * then drive that Account, using run to wait for a coroutine's result, or look at what the
 * keychain and the service make of it.
 */
#include "account_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "qv/account/commands.hpp"
#include "qv/account/session.hpp"
#include "qv/api/middleware_client.hpp"
#include "qv/base/encoding.hpp"
#include "qv/system_trust/system_trust.hpp"

namespace qv::account::testing {

// The third part is fixed text rather than a signature over the first two. That is enough for
// from_token, which reads the middle part.
std::string make_token(const nlohmann::json& claims) {
  return base::base64url_encode(std::string_view(R"({"alg":"HS256","typ":"JWT"})")) + "." +
         base::base64url_encode(claims.dump()) + "." + base::base64url_encode("signature");
}

nlohmann::json desktop_claims(const std::string& user_id, std::uint64_t exp) {
  return {{"userId", user_id},
          {"email", user_id + "@example.com"},
          {"deviceFingerprint", "fp"},
          {"type", "desktop"},
          {"exp", exp},
          {"planCode", "plus"}};
}

AccountWorld::AccountWorld(Options options) {
  place_ = {.folder = folder.path() / "data" / "keychain",
            .key_file = folder.path() / "config" / "keychain.key"};
  if (options.keyring) {
    session_.emplace(folder.path() / "bus");
    // The keyring is started only once the bus runs. A constructor has no result to return, so the
    // failure is recorded first and abort then ends the whole test program.
    if (!session_->running() || !session_->start_keyring()) {
      ADD_FAILURE() << "no gnome-keyring Secret Service";
      std::abort();
    }
  } else {
    keychain::testing::leave_session_bus(folder.path() / "runtime");
  }
  qv::local_service::LocalService::Options service_options;
  service_options.state_dir = folder.path() / "service";
  service_options.accounts = options.accounts;
  auto started = qv::local_service::LocalService::start(std::move(service_options));
  if (!started) {
    ADD_FAILURE() << started.error();
    std::abort();
  }
  service_ = std::move(*started);
  system_trust::trust_only(service_->ca_file());
  keychain_ = std::make_unique<keychain::UserKeychain>(
      clock_, keychain::UserKeychainOptions{place_, std::chrono::seconds(20)});
  // A given base_url moves only the website client; the Google endpoints below and vpn_api_verdict
  // stay at the local service.
  auto website = api::WebsiteClient::build(
      options.base_url.value_or(service_->base_url()), "QuorvelVPN/2.0.4 (macOS)",
      api::WebsiteClient::HttpSettings{.total_timeout = options.total_timeout});
  if (!website) {
    ADD_FAILURE() << website.error().text();
    std::abort();
  }
  account_ = std::make_unique<Account>(
      AccountServices{.website = std::move(*website),
                      .blocking = pool_,
                      .keychain = *keychain_,
                      .wall_clock = wall,
                      .clock = options.clock != nullptr ? *options.clock : clock_,
                      .device = device,
                      // Google's endpoints at the service, whose scripts answer them.
                      .google = {.authorization = service_->base_url() + "/o/oauth2/v2/auth",
                                 .token = service_->base_url() + "/token"}});
}

AccountWorld::~AccountWorld() {
  service_->stop();
  // Work already handed to the pool finishes here, before the members it may use are destroyed.
  pool_.join();
}

std::string AccountWorld::kept_token() {
  keychain::ItemKey key = credential::session_item();
  auto found = run(keychain_->find(key));
  return found ? std::string(found->view()) : std::string();
}

bool AccountWorld::password_sign_in(const std::string& email, const std::string& password) {
  auto step = run(in_app::auth_password(host, *account_, email, base::SecureString(password)));
  // A failed call and a step such as "needs_profile" or "device_limit" both count as not signed
  // in.
  return step && (*step)["step"] == "signed_in";
}

std::string AccountWorld::vpn_api_verdict(const std::string& token) {
  auto client = api::MiddlewareClient::create(service_->base_url(), "QuorvelVPN/2.0.4 (macOS)");
  if (!client) return client.error().text();
  api::ConnectRequest request;
  request.location = "local";
  auto offer = client->connect(request, token);
  return offer ? "ok" : offer.error().text();
}

Result<DesktopUser, AppError> AccountWorld::refresh_signing_out_meanwhile(
    qv::local_service::ScriptedAnswer held) {
  service_->script("POST", "/api/app/auth/refresh", std::move(held));
  // Counted before the refresh starts, so that its own request is the one awaited: after 3
  // requests the thread waits for the fourth.
  const std::size_t before = service_->requests().size();
  std::thread sign_out([&] {
    EXPECT_TRUE(service_->wait_for_requests(before + 1, std::chrono::seconds(20)));
    account_->replace_session(std::nullopt);
  });
  auto refreshed = run(refresh_session(*account_));
  // The thread uses `before` and this object by reference, so it has to end before the function
  // returns.
  sign_out.join();
  return refreshed;
}

qv::local_service::SeededUser ann() {
  qv::local_service::SeededUser user;
  user.email = kEmail;
  return user;
}

qv::local_service::ScriptedAnswer answer(int status, std::string body) {
  qv::local_service::ScriptedAnswer scripted;
  scripted.status = status;
  scripted.body = std::move(body);
  return scripted;
}

}  // namespace qv::account::testing
