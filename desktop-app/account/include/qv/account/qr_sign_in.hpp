#pragma once

// The QR-code sign-in: the service gives a code whose address the window shows as a QR image;
// a task polls the service until the phone approves (the code is then exchanged), declines, or
// the attempt ends. Expired codes are replaced; every code has its own poll token and verifier.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/account/account.hpp"
#include "qv/account/app_error.hpp"
#include "qv/account/attempts.hpp"
#include "qv/account/commands.hpp"
#include "qv/account/host.hpp"
#include "qv/base/result.hpp"
#include "qv/json/codec.hpp"

namespace qv::account::in_app {

// The service's answer to "/api/app/auth/qr/start".
struct QrStart {
  std::string user_code;
  std::string poll_token;
  std::string url;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

// The service's answer to "/api/app/auth/qr/poll".
struct QrPoll {
  std::string status;
  std::optional<std::string> code;
};

// What the window shows of one code: {"url", "qrSvg", "userCode", "expiresIn"}.
struct QrView {
  std::string url;
  std::string qr_svg;
  std::string user_code;
  std::uint64_t expires_in = 0;
  json::Json to_json() const;
};

// One code as the poll task holds it.
struct IssuedCode {
  QrView view;
  std::string poll_token;
  std::string verifier;
  std::chrono::seconds interval{3};
  base::Clock::Instant made_at;
};

struct QrLimits {
  std::chrono::seconds attempt{600};  // from the task's start to the last cycle it begins
  std::uint32_t failures = 4;         // failed polls in a row that are borne
};

// An SVG of `text`'s QR code: black modules on white, a quiet zone of four modules, eight units
// per module, square; the encoder's error text otherwise.
Result<std::string, std::string> qr_svg(std::string_view text);

// The interval after a slow-down: 5 seconds more, at most 30.
std::chrono::seconds raise_poll_interval(std::chrono::seconds interval);

// One start request with a fresh PKCE pair; the lifetime 300 s when the service gives none, the
// interval 3 s when it gives none, at most 30 s.
asio::awaitable<Result<IssuedCode, AppError>> start_qr(Account& account, std::string language);

// The command: registers the attempt, makes the first code, starts the poll task on `executor`
// and answers the code's view.
asio::awaitable<CommandResult> auth_qr_start(std::shared_ptr<Host> host,
                                             std::shared_ptr<Account> account,
                                             asio::any_io_executor executor, std::string language,
                                             std::string attempt_id, QrLimits limits = {});

// Polls until the attempt's end; reports through events and the log. Sets the attempt's flag
// when it ends.
asio::awaitable<void> qr_poll_task(std::shared_ptr<Host> host, std::shared_ptr<Account> account,
                                   std::string language, IssuedCode first, Attempt attempt,
                                   QrLimits limits = {});

}  // namespace qv::account::in_app

namespace qv::json {
template <>
struct Codec<qv::account::in_app::QrStart> {
  static Result<qv::account::in_app::QrStart> read(const Value& v);
};
template <>
struct Codec<qv::account::in_app::QrPoll> {
  static Result<qv::account::in_app::QrPoll> read(const Value& v);
};
}  // namespace qv::json
