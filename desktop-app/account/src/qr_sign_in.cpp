/*
 * Runs a sign-in in which a QR code is shown here and approved on a phone. auth_qr_start obtains
 * the first code, returns its view to the caller and hands the rest to qr_poll_task, which polls
 * until the code is approved or denied, the attempt is cancelled or runs out of time, or an error
 * ends it. An expired code is replaced within the same attempt through start_qr. Once the task
 * runs, results reach the user as events sent through the host, and the Attempt carries
 * cancellation in and completion out.
 */
#include "qv/account/qr_sign_in.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <cstring>

#include "qv/account/in_app.hpp"
#include "qv/account/sign_in_links.hpp"
#include "qv/account/steps.hpp"
#include "qv/api/app_auth_pkce.hpp"
#include "qv/base/log.hpp"
#include "qv/base/select.hpp"

namespace qv::json {

Result<account::in_app::QrStart> Codec<account::in_app::QrStart>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct QrStart");
  if (!reader) return unexpected(std::move(reader.error()));
  account::in_app::QrStart out;
  reader->required("userCode", out.user_code)
      .required("pollToken", out.poll_token)
      .required("url", out.url)
      .defaulted("expiresIn", out.expires_in)
      .defaulted("interval", out.interval);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

Result<account::in_app::QrPoll> Codec<account::in_app::QrPoll>::read(const Value& v) {
  auto reader = RecordReader::open(v, "struct QrPoll");
  if (!reader) return unexpected(std::move(reader.error()));
  account::in_app::QrPoll out;
  // The code is optional because a poll that is still waiting has none to give; read_poll checks
  // for it.
  reader->required("status", out.status).optional("code", out.code);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return out;
}

}  // namespace qv::json

namespace qv::account::in_app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kQrLog = "account::in_app";
// Seconds a code is taken to live when the website gives zero.
constexpr std::uint64_t kDefaultLifetime = 300;
constexpr int kModule = 8;
// Light margin on each side, counted in modules; scanners need it to find the code.
constexpr int kQuietZone = 4;

struct QrCodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

AppError refusal(std::string code, std::string message) {
  return AppError::website(std::move(code), std::move(message));
}

enum class Outcome { Waiting, Denied, Expired, Approved };

// The code is filled for Approved only, and slow_down goes with Waiting only.
struct Polled {
  Outcome outcome = Outcome::Waiting;
  std::string code;
  bool slow_down = false;
};

// An approval without a usable code falls through to Waiting, as does a status not listed here, so
// polling goes on instead of failing.
Polled read_poll(const QrPoll& poll) {
  if (poll.status == "approved" && poll.code && !poll.code->empty()) {
    return {Outcome::Approved, *poll.code};
  }
  if (poll.status == "denied") return {Outcome::Denied, {}};
  if (poll.status == "expired") return {Outcome::Expired, {}};
  return {Outcome::Waiting, {}, poll.status == "slow_down"};
}

void end_with_error(Host& host, const AppError& error) {
  if (const auto* website = error.get_if<AppError::Website>()) {
    base::log::warn(kQrLog, "QR sign-in refused: {} ({})", website->refusal.code,
                    website->refusal.message);
  } else {
    base::log::warn(kQrLog, "QR sign-in failed: {}", error.text());
  }
  host.open_main_window();
  emit_json(host, "auth-error", error.to_json());
}

}  // namespace

json::Json QrView::to_json() const {
  json::Json out = json::Json::object();
  out["url"] = url;
  out["qrSvg"] = qr_svg;
  out["userCode"] = user_code;
  out["expiresIn"] = expires_in;
  return out;
}

// Draws each dark module as a closed square in one path. A code 21 modules wide gives an image of
// (21 + 2 * 4) * 8 = 232 units, and a dark module at 0,0 becomes "M32 32h8v8h-8z".
Result<std::string, std::string> qr_svg(std::string_view text) {
  const std::string copy(text);
  // Cleared so that a failure does not report an older error; if the library sets none, EINVAL
  // stands in.
  errno = 0;
  std::unique_ptr<QRcode, QrCodeDeleter> code(
      QRcode_encodeString8bit(copy.c_str(), 0, QR_ECLEVEL_M));
  if (!code) return unexpected(std::string(std::strerror(errno != 0 ? errno : EINVAL)));
  const int width = code->width;
  const int size = (width + 2 * kQuietZone) * kModule;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The lowest bit of a module's byte says whether it is dark; the other bits describe its
      // role in the code.
      if ((code->data[y * width + x] & 1) == 0) continue;
      path += fmt::format("M{} {}h{}v{}h-{}z", (x + kQuietZone) * kModule,
                          (y + kQuietZone) * kModule, kModule, kModule, kModule);
    }
  }
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {0} {0}" )"
      R"(shape-rendering="crispEdges"><rect width="{0}" height="{0}" fill="#ffffff"/>)"
      R"(<path fill="#000000" d="{1}"/></svg>)",
      size, path);
}

// Adds five seconds up to a ceiling of 30: 3 becomes 8, 25 becomes 30, and 26 or more also gives
// 30.
std::chrono::seconds raise_poll_interval(std::chrono::seconds interval) {
  return interval <= 25s ? interval + 5s : 30s;
}

// Makes a fresh PKCE pair for each code. Only the challenge is sent; the verifier stays in the
// IssuedCode for the final exchange, so the poll token and verifier must be replaced together when
// a code is renewed.
asio::awaitable<Result<IssuedCode, AppError>> start_qr(Account& account, std::string language) {
  api::app_auth::Pkce pkce;
  const DeviceInfo info = account.device_info();
  nlohmann::json body = {
      {"challenge", pkce.challenge()},
      {"device", {{"model", "Mac"}, {"name", info.device_name}, {"os", info.os_info}}},
      {"lang", std::move(language)},
      {"platform", "macos"},
  };
  std::optional<base::SecureString> no_bearer;
  auto started = co_await post_app_auth<QrStart>(account, "/api/app/auth/qr/start", std::move(body),
                                                 std::move(no_bearer));
  if (!started) co_return unexpected(std::move(started.error()));
  auto svg = qr_svg(started->url);
  if (!svg) {
    co_return unexpected(
        refusal("QR_FAILED", fmt::format("the QR code could not be made: {}", svg.error())));
  }
  IssuedCode issued;
  issued.view = QrView{started->url, std::move(*svg), started->user_code,
                       started->expires_in == 0 ? kDefaultLifetime : started->expires_in};
  issued.poll_token = std::move(started->poll_token);
  issued.verifier = pkce.verifier();
  // Zero would mean polling without a pause, so it becomes 3 seconds. The cap is applied before
  // the conversion to seconds, so a huge unsigned value cannot overflow: 120 gives 30.
  issued.interval = started->interval == 0
                        ? 3s
                        : std::chrono::seconds(std::min<std::uint64_t>(started->interval, 30));
  issued.made_at = account.clock().now();
  co_return issued;
}

// Waits for the first code before returning, so a failure to get one is this command's own error.
// Later failures can only be sent as events.
asio::awaitable<CommandResult> auth_qr_start(std::shared_ptr<Host> host,
                                             std::shared_ptr<Account> account,
                                             asio::any_io_executor executor, std::string language,
                                             std::string attempt_id, QrLimits limits) {
  auto id = parse_attempt_id(attempt_id);
  if (!id) co_return unexpected(std::move(id.error()));
  Attempt attempt = begin_attempt(*account, std::move(*id));
  // The attempt may already be cancelled by now, in which case no code is requested.
  if (attempt.reader.is_set()) co_return unexpected(refusal("QR_CANCELLED", "Cancelled."));
  auto first = co_await start_qr(*account, language);
  if (!first) co_return unexpected(std::move(first.error()));
  // Taken before the IssuedCode is moved into the polling task.
  json::Json view = first->view.to_json();
  asio::co_spawn(executor,
                 qr_poll_task(std::move(host), std::move(account), std::move(language),
                              std::move(*first), std::move(attempt), limits),
                 asio::detached);
  co_return view;
}

asio::awaitable<void> qr_poll_task(std::shared_ptr<Host> host, std::shared_ptr<Account> account,
                                   std::string language, IssuedCode current, Attempt attempt,
                                   QrLimits limits) {
  base::Clock& clock = account->clock();
  const auto deadline = clock.now() + limits.attempt;
  std::uint32_t failures = 0;
  // Marks the attempt as done on every way out, including when the coroutine is destroyed while
  // suspended. The writer belongs to the attempt parameter, which outlives this guard.
  struct SetWhenDone {
    DoneWriter& writer;
    ~SetWhenDone() { writer.set(); }
  } set_when_done{attempt.writer};
  const DoneReader& done = attempt.reader;

  while (true) {
    // The pause comes before the poll, so even the first poll waits one interval. Cancellation
    // cuts the pause short.
    auto picked = co_await base::select(base::when::cancelled(done.token()),
                                        base::when::reached(clock, clock.now() + current.interval));
    if (!picked || picked->index() == 0) co_return;
    // This limit covers the whole attempt; renewing a code does not extend it.
    if (clock.now() >= deadline) {
      base::log::info(kQrLog, "QR sign-in: nobody approved in time");
      emit_json(*host, "auth-error",
                refusal("CODE_EXPIRED", "This sign-in has expired. Please try again.").to_json());
      co_return;
    }
    Polled polled;
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - current.made_at);
    // An age past the lifetime leads straight to renewal without asking the website. Whole seconds
    // are compared, so with a lifetime of 300 a code aged 299.9 seconds is still polled.
    if (static_cast<std::uint64_t>(age.count()) >= current.view.expires_in) {
      polled.outcome = Outcome::Expired;
    } else {
      nlohmann::json body = {{"pollToken", current.poll_token}};
      std::optional<base::SecureString> no_bearer;
      auto answer = co_await post_app_auth<QrPoll>(*account, "/api/app/auth/qr/poll",
                                                   std::move(body), std::move(no_bearer));
      if (answer) {
        // Only failures in a row count towards the limit. A 429 neither adds to the count nor
        // resets it.
        failures = 0;
        polled = read_poll(*answer);
      } else if (const auto* website = answer.error().get_if<AppError::Website>();
                 website != nullptr && website->refusal.status == 429) {
        polled.slow_down = true;
      } else {
        ++failures;
        base::log::info(kQrLog, "QR sign-in: the poll failed ({}): {}", failures,
                        answer.error().text());
        // With a limit of 3, the fourth failure in a row ends the attempt.
        if (failures > limits.failures) {
          end_with_error(*host, answer.error());
          co_return;
        }
      }
      // The longer interval lasts as long as this code; a renewed one brings its own.
      if (polled.slow_down) current.interval = raise_poll_interval(current.interval);
    }
    if (polled.outcome == Outcome::Waiting) continue;
    // Cancellation may have come while the poll was under way, so it is checked again before
    // anything is shown or exchanged.
    if (done.is_set()) co_return;

    switch (polled.outcome) {
      case Outcome::Denied:
        base::log::info(kQrLog, "QR sign-in: declined on the phone");
        host->open_main_window();
        emit_json(*host, "auth-error",
                  refusal("QR_DENIED", "Sign-in was declined on your phone.").to_json());
        co_return;
      case Outcome::Expired: {
        base::log::info(kQrLog, "QR sign-in: the code expired, a new one is made");
        auto renewed = co_await start_qr(*account, language);
        // Unlike a failed poll, a failed renewal is not retried.
        if (!renewed) {
          end_with_error(*host, renewed.error());
          co_return;
        }
        // Replaced before the event goes out, so the next poll uses the token of the code on
        // display.
        current = std::move(*renewed);
        emit_json(*host, "auth-qr", current.view.to_json());
        break;
      }
      case Outcome::Approved: {
        auto step = co_await exchange_claimed_code(*account, polled.code, current.verifier, done);
        // An empty outer result ends the task silently; an error inside it is reported to the
        // user.
        if (!step) co_return;
        if (!*step) {
          end_with_error(*host, step->error());
          co_return;
        }
        host->open_main_window();
        StepResult announced = announce_if_signed_in(*host, std::move(*step));
        emit_auth_step(*host, *announced);
        co_return;
      }
      // Waiting has already gone back to the top of the loop; the case keeps the switch complete.
      case Outcome::Waiting:
        break;
    }
  }
}

}  // namespace qv::account::in_app
