/*
 * Brings the VPN tunnel up for a chosen location and turns the ways this can fail into a
 * LinkError. connect() hands the request to the running core when the tunnel is active and
 * file.extension_token is set; otherwise it stops an active tunnel, starts it with the token in
 * the start options and polls for an outcome. Afterwards it either records the token hand-over and
 * reapplies the profiles, or chooses between staying armed and stopping. The coroutines share the
 * state behind lock_state(), which they hold for short reads and writes and never across a
 * co_await.
 */
#include "qv/desktop_vpn/connect.hpp"

#include <fmt/format.h>

#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"
#include "qv/desktop_vpn/profile.hpp"
#include "qv/desktop_vpn/settings.hpp"
#include "qv/desktop_vpn/setup_status.hpp"
#include "qv/desktop_vpn/small_commands.hpp"
#include "qv/desktop_vpn/tunnel_state.hpp"
#include "qv/ipc/messages.hpp"

namespace qv::desktop_vpn::link {
namespace {

using desktop_link::is_active;
using desktop_link::kLinkLog;
using desktop_link::VpnStatus;
using Outcome = Result<ipc::TunnelState, LinkError>;

constexpr std::chrono::milliseconds kStatusPoll{200};
constexpr std::chrono::seconds kRestartWait{10};
// How long a tunnel may look down after a start, with no recorded reason, before wait_for_outcome
// treats it as failed.
constexpr std::chrono::seconds kDownGrace{3};

bool down(VpnStatus status) {
  return status == VpnStatus::Invalid || status == VpnStatus::Disconnected;
}

VpnStatus tunnel_status(Link& link) {
  return link.lock_state()->tunnel_status;
}

// The gave_up notice that came since it was last taken, as the core's error.
std::optional<LinkError> take_gave_up(Link& link) {
  // The exchange reads and clears the notice in one hold of the lock, so one notice is reported by
  // one caller only.
  auto gave_up = std::exchange(link.lock_state()->last_gave_up, std::nullopt);
  if (!gave_up) return std::nullopt;
  return LinkError::Core{std::move(gave_up->detail), gave_up->problem};
}

// Builds the nested form {"connect":{"location":"se","token":"..."}} as compact text for the
// bridge's start call.
std::string start_options(const std::string& location, const std::string& token) {
  json::Json connect = json::Json::object();
  connect["location"] = location;
  connect["token"] = token;
  json::Json options = json::Json::object();
  options["connect"] = std::move(connect);
  return json::compact(options);
}

// The running core takes the connect itself.
asio::awaitable<Outcome> ask_core(Link& link, std::string location, std::string token) {
  ipc::Request request = ipc::request::Connect{base::SecureString(token), std::move(location)};
  auto answer = co_await link.request(std::move(request));
  if (!answer) co_return unexpected(std::move(answer.error()));
  if (auto* state = std::get_if<ipc::response::State>(&*answer)) co_return std::move(state->state);
  co_return unexpected(unexpected_response(*answer));
}

// Polls the core every 300 ms until it reports an outcome, gives up, the tunnel stays down or
// 90 s pass. A tunnel that is down counts as ended once it has been seen under way or the
// service holds the reason it ended; before that it may not have started yet.
asio::awaitable<Outcome> wait_for_outcome(Link& link) {
  base::Clock& clock = link.clock();
  const auto began = clock.now();
  const base::Clock::Duration pause = kConnectPoll;
  bool seen_under_way = false;
  for (;;) {
    co_await base::sleep_for(clock, pause);
    // Checked before the status, so a recorded notice wins over the more general failure built
    // further down.
    if (auto gave_up = take_gave_up(link)) co_return unexpected(std::move(*gave_up));
    if (is_active(tunnel_status(link))) {
      ipc::Request request = ipc::request::GetState{};
      auto answer = co_await link.request(std::move(request));
      auto* state = answer ? std::get_if<ipc::response::State>(&*answer) : nullptr;
      if (state) {
        set_tunnel_state(link, state->state);
        if (std::holds_alternative<ipc::tunnel_state::Connected>(state->state) ||
            std::holds_alternative<ipc::tunnel_state::Blocked>(state->state)) {
          // The notice may have arrived while GetState was pending; without this second look a
          // tunnel that has given up could be returned as a good state.
          if (auto gave_up = take_gave_up(link)) co_return unexpected(std::move(*gave_up));
          co_return std::move(state->state);
        }
      }
    }
    // The status is read again because the request above may have suspended for a while. A failed
    // or unexpected GetState answer also ends up here and simply leads to another round.
    if (down(tunnel_status(link))) {
      auto last_error = co_await link.bridge().last_error();
      // A tunnel that is down after 1 s, with no last error and never seen under way, gets another
      // round; the same tunnel after more than 3 s is reported as failed.
      if (last_error || seen_under_way || clock.now() - began > kDownGrace) {
        co_return unexpected(start_failure(last_error));
      }
    } else {
      seen_under_way = true;
    }
    // Running out of time is not an error here: the caller gets the current state as a value, so
    // connect() goes down its success path.
    if (clock.now() - began > kConnectWait) {
      auto state = co_await current_state(link);
      co_return state;
    }
  }
}

// Starts the packet tunnel with the location and the token and follows it.
asio::awaitable<Outcome> start_and_follow(Link& link, std::string location, std::string token) {
  std::string options = start_options(location, token);
  // Set before the start, so the mark is already visible to whatever runs while the bridge call is
  // pending. connect() takes it back once the attempt is over.
  link.lock_state()->token_sent = true;
  // The requested location is passed as the fallback, so system_profile uses it when the kill
  // switch is on or when no auto-connect location is set.
  std::string profile = profile_text(link, settings(link), location);
  auto started = co_await link.bridge().start(std::move(options), std::move(profile));
  if (!started && started.error().denied()) {
    link.lock_state()->token_sent = false;
    set_permission_refused(link, true);
    co_return unexpected(LinkError::PermissionDenied{});
  }
  // Any answer other than a denial clears the refused mark, even when the start failed for another
  // reason.
  set_permission_refused(link, false);
  if (!started) co_return unexpected(link_error_of(started.error()));
  co_return co_await wait_for_outcome(link);
}

// Whether a failed connect leaves the configuration armed, so the kill switch keeps blocking.
bool keeps_armed(Link& link, const LinkError& error, const ipc::Settings& settings) {
  // Staying armed needs a sign-in that still works, the kill switch, a token in the bridge and
  // file.extension_token. If one of them is missing, connect() stops the tunnel instead.
  if (error.is<LinkError::NotSignedIn>() || error.is<LinkError::PermissionDenied>()) return false;
  if (const auto* core = std::get_if<LinkError::Core>(&error.value())) {
    if (core->problem == ipc::Problem::SignInRefused) return false;
  }
  if (!settings.kill_switch || !link.bridge().token()) return false;
  return link.lock_state()->file.extension_token;
}

}  // namespace

namespace {

struct StopReason {
  std::string message;
  std::optional<ipc::Problem> problem;
  bool gave_up = false;
};

// The core's reason for ending the tunnel: {"message", "problem"} and, when it gave up,
// "notice": "gave_up".
std::optional<StopReason> stop_reason(const std::string& text) {
  // Text that is not JSON, does not fit the record or carries a notice other than "gave_up" yields
  // nullopt, and start_failure then shows it unchanged. {"message":"m"} gives a reason with
  // gave_up false; adding "notice":"gave_up" makes it true.
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  StopReason reason;
  std::optional<std::string> notice;
  auto reader = json::RecordReader::open(*value, "struct Refusal");
  if (!reader) return std::nullopt;
  reader->required("message", reason.message)
      .optional("problem", reason.problem)
      .optional("notice", notice);
  if (!reader->finish()) return std::nullopt;
  if (notice && *notice != "gave_up") return std::nullopt;
  reason.gave_up = notice.has_value();
  return reason;
}

}  // namespace

LinkError start_failure(const std::optional<std::string>& last_error) {
  if (!last_error) return LinkError::Failed{"The VPN connection did not start"};
  if (auto reason = stop_reason(*last_error)) {
    return LinkError::Core{std::move(reason->message), reason->problem};
  }
  return LinkError::Failed{*last_error};
}

// Returns a notice only when the core said it gave up; an ordinary stop reason gives nullopt here,
// although start_failure still turns it into a Core error.
std::optional<ipc::notice::GaveUp> gave_up_of(const std::optional<std::string>& last_error) {
  if (!last_error) return std::nullopt;
  auto reason = stop_reason(*last_error);
  if (!reason || !reason->gave_up) return std::nullopt;
  return ipc::notice::GaveUp{reason->problem, std::move(reason->message)};
}

std::string connect_failure_line(std::string_view location, const LinkError& error) {
  // Only an error with a problem code becomes an object and is logged as JSON; the others are
  // logged as their plain text.
  const json::Json form = into_invoke_error(error);
  const std::string shown = form.is_object() ? json::compact(form) : error.text();
  return fmt::format("[qv-link] connect to {} failed: {}", location, shown);
}

asio::awaitable<Outcome> connect(Link& link, std::string location) {
  link.lock_state()->connect_pressed = true;
  auto token = link.bridge().token();
  if (!token) co_return unexpected(LinkError::NotSignedIn{});
  {
    auto state = link.lock_state();
    // A notice left from an earlier attempt would otherwise end this one at its first poll.
    state->last_gave_up.reset();
    // Stored before the attempt, so the location is remembered for a reconnect even if this
    // connect fails.
    state->file.location = location;
  }
  link.save_link_file();

  bool extension_token = false;
  VpnStatus status = VpnStatus::Invalid;
  {
    auto state = link.lock_state();
    extension_token = state->file.extension_token;
    status = state->tunnel_status;
  }
  if (is_active(status)) {
    // This path returns the core's answer directly: the token bookkeeping and the disarming below
    // belong to a fresh start only.
    if (extension_token) co_return co_await ask_core(link, std::move(location), *token);
    // The extension cannot sign in by itself yet: restart the tunnel with the token.
    auto stopped = co_await link.bridge().stop();
    if (!stopped) co_return unexpected(link_error_of(stopped.error()));
    const auto deadline = link.clock().now() + kRestartWait;
    const base::Clock::Duration pause = kStatusPoll;
    // With a 200 ms poll and a 10 s limit this looks about 50 times. When the limit passes, the
    // start below goes ahead whatever the status is.
    while (!down(tunnel_status(link)) && link.clock().now() < deadline) {
      co_await base::sleep_for(link.clock(), pause);
    }
  }

  Outcome result = co_await start_and_follow(link, location, *token);
  // start_and_follow has already cleared token_sent and recorded the refusal, so neither arming
  // nor stopping follows.
  if (!result && result.error().is<LinkError::PermissionDenied>()) co_return result;

  bool sent = false;
  {
    auto state = link.lock_state();
    // Cleared on success and failure alike, so the mark cannot carry over into a later attempt.
    // extension_token is read again because it may have changed during the awaits.
    sent = std::exchange(state->token_sent, false);
    extension_token = state->file.extension_token;
  }
  if (result && sent && !extension_token) {
    // Must be set before apply_profiles, which arms the packet tunnel only when extension_token is
    // true.
    link.lock_state()->file.extension_token = true;
    link.save_link_file();
    const ipc::Settings current = settings(link);
    co_await apply_profiles(link, current, true);
  }
  if (!result) {
    const ipc::Settings current = settings(link);
    if (keeps_armed(link, result.error(), current)) {
      base::log::warn(kLinkLog, "connect failed with the kill switch on: kept armed (blocking)");
      co_await apply_vpn_profile(link, current, true);
    } else {
      auto stopped = co_await link.bridge().stop();
      if (!stopped) {
        base::log::warn(kLinkLog, "turning On-Demand off after a failed connect: {}",
                        stopped.error().text());
      }
    }
  }
  // The connect's own result is returned; trouble while arming or stopping is logged and does not
  // replace it.
  co_return result;
}

}  // namespace qv::desktop_vpn::link
