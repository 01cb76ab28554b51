#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/local_service/browser_exits.hpp"

namespace qv::local_service {

// One request as the browser side reads it.
struct BrowserCall {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string host;  // the request's Host (or :authority)
};

struct BrowserAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Where one exit serves each mode, once its listeners run.
struct ExitEndpoints {
  std::string host;
  std::map<std::int64_t, std::uint16_t> ports;
};

// The browser side of the service: the browser API ("/browser/v1/session", "servers",
// "credentials"), device-code sign-in on the website ("/api/auth/device-code", "/poll", the
// approval page "/device"), the website's account calls ("/api/ios/..."), and the logic of the
// exits' lease calls. Every browser-API call needs a token from an approved device code and a
// proof by the device key that code named. Thread-safe.
class BrowserApi {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  explicit BrowserApi(BrowserApiSettings settings, Now now = std::chrono::system_clock::now);

  // The answer on one of its paths; nullopt for any other path.
  std::optional<BrowserAnswer> answer(const BrowserCall& call);
  // The answer of exit `exit_id` to a lease call.
  BrowserAnswer lease(const std::string& exit_id, const BrowserCall& call);
  // Whether a CONNECT on exit `exit_id`'s listener at `port` may pass: "Basic" of a credential
  // issued for that exit and port, unexpired, with its lease open when it has one.
  bool admits(const std::string& exit_id, std::uint16_t port,
              const std::string& proxy_authorization) const;
  // A credential for `mode` of an exit without a lease policy, as the credential call gives it
  // (a JSON object), for tests that need no sign-in; an error text otherwise.
  Result<std::string, std::string> issue_unleased(const std::string& exit_id, std::int64_t mode);

  void set_endpoints(const std::string& exit_id, ExitEndpoints endpoints);
  const BrowserApiSettings& settings() const { return settings_; }

  std::vector<DeviceCodeView> device_codes() const;
  // False when no code has that user code.
  bool decide(const std::string& user_code, DeviceCodeState state);
  void revoke_tokens();
  std::vector<LeaseView> leases() const;

 private:
  struct DeviceCode {
    DeviceCodeView view;
    std::string device_code;
    std::chrono::system_clock::time_point expires;
    std::optional<std::string> token;
  };
  struct Token {
    std::optional<std::string> device_thumbprint;  // none for a password sign-in
  };
  struct Issued {
    std::string exit_id;
    std::string username;
    double expires_at = 0;
    std::optional<std::string> session;
    std::optional<std::string> lease_thumbprint;
    std::set<std::string> jtis;
    std::uint16_t port = 0;
  };
  struct Lease {
    std::string exit_id;
    std::string nonce;
    std::int64_t epoch = 1;
    std::string token;
    double expires_at = 0;
    bool open = false;
  };

  double now_ms() const;
  BrowserAnswer start_device_code(const BrowserCall& call);
  BrowserAnswer poll_device_code(const BrowserCall& call);
  BrowserAnswer approval_page(const BrowserCall& call);
  BrowserAnswer approval_form(const BrowserCall& call, DeviceCodeState state);
  std::optional<BrowserAnswer> account_call(const BrowserCall& call);
  // The token of an authorised browser-API call, or the 401 answer.
  std::variant<std::string, BrowserAnswer> authorise(const BrowserCall& call);
  BrowserAnswer session_answer() const;
  BrowserAnswer servers_answer() const;
  BrowserAnswer credential(const std::string& token, const BrowserCall& call);
  nlohmann::ordered_json server_json(const BrowserExitOptions& exit) const;
  std::string mint_token(std::optional<std::string> thumbprint);

  const BrowserApiSettings settings_;
  const Now now_;
  mutable std::mutex mutex_;
  std::map<std::string, ExitEndpoints> endpoints_;
  std::vector<DeviceCode> codes_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, Issued> issued_;  // by password
  std::map<std::string, Lease> leases_;   // by session
};

}  // namespace qv::local_service
