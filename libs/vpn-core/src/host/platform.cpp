/*
 * Reports events, tunnel state and the end of the VPN to the host through its callbacks, and reads
 * the sign-in token back from it. connect_refused() and gave_up() leave a reason in refused_,
 * where a newer one replaces the older, and stop_vpn() takes it out to pass along with the stop.
 * refused_mutex_ guards that hand-over. settings_changed() feeds the kill switch and the split
 * rules that later tunnel settings are built from.
 */
#include <chrono>
#include <cstdint>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/base/utf8.hpp"
#include "qv/json/codec.hpp"
#include "qv/vpn_core/host.hpp"
#include "qv/vpn_core/host_text.hpp"

namespace qv::vpn_core::host {
namespace {

constexpr std::string_view kReasonTarget = "qv_reason";
constexpr std::size_t kTokenBufferSize = 4096;
// A refusal reaches `stopped` only while it is younger than this, in whole seconds.
constexpr std::chrono::seconds kRefusalLife{30};

// {"message":…,"problem":… or null}, with "notice":"gave_up" when the core gave up.
std::string stop_reason(const std::string& message, std::optional<ipc::Problem> problem,
                        bool gave_up = false) {
  json::Json reason = json::Json::object();
  reason["message"] = message;
  reason["problem"] =
      problem ? json::Json(std::string(ipc::to_string(*problem))) : json::Json(nullptr);
  if (gave_up) reason["notice"] = "gave_up";
  return json::compact(reason);
}

}  // namespace

void Host::notify(std::string_view name, std::string_view payload) {
  // The callback takes C strings, which a NUL would cut short, so such an event is dropped whole.
  if (name.find('\0') != std::string_view::npos) return;
  if (payload.find('\0') != std::string_view::npos) return;
  // A string_view need not end in a NUL, so terminated copies are made for the call.
  const std::string name_text(name);
  const std::string payload_text(payload);
  callbacks_.table.event(callbacks_.context, name_text.c_str(), payload_text.c_str());
}

void Host::show(const ipc::TunnelState& state) {
  json::Json payload = json::Json::object();
  payload["state"] = json::write(state);
  notify("state", json::compact(payload));
}

std::optional<base::SecureString> Host::token() {
  // Wiped when it goes, as is every smaller buffer it replaces.
  base::SecureBuffer buffer(kTokenBufferSize);
  // A length above the buffer's size is taken as the room needed. If the callback returns 5000 for
  // the 4096-byte buffer, the loop asks again with 5000 bytes. It repeats rather than retrying
  // once, because the token may have grown between two calls.
  for (;;) {
    const std::intptr_t length = callbacks_.table.read_token(
        callbacks_.context, buffer.data(), static_cast<std::intptr_t>(buffer.size()));
    if (length <= 0) return std::nullopt;  // none, or the host could not read it
    const auto size = static_cast<std::size_t>(length);
    if (size <= buffer.size()) {
      const std::string_view token(reinterpret_cast<const char*>(buffer.data()), size);
      if (!base::is_utf8(token)) return std::nullopt;
      return base::SecureString(token);
    }
    buffer = base::SecureBuffer(size);
  }
}

void Host::connect_refused(const std::string& message, std::optional<ipc::Problem> problem) {
  std::string reason = stop_reason(message, problem);
  base::log::info(kReasonTarget, "the user's connect refused: {}", reason);
  std::lock_guard lock(refused_mutex_);
  refused_ = Refusal{clock_.now(), std::move(reason)};
}

void Host::gave_up(const std::string& detail, std::optional<ipc::Problem> problem) {
  std::string reason = stop_reason(detail, problem, true);
  std::lock_guard lock(refused_mutex_);
  refused_ = Refusal{clock_.now(), std::move(reason)};
}

void Host::stop_vpn() {
  forget_tunnel();
  // While the host is stopping, the tunnel is still forgotten but the stopped callback is not
  // made.
  if (stopping_.load()) return;
  std::optional<Refusal> refusal;
  {
    std::lock_guard lock(refused_mutex_);
    // Taking the refusal out means it is reported at most once; one that turns out too old is
    // dropped as well.
    refusal = std::exchange(refused_, std::nullopt);
  }
  // Points into refusal, which must therefore live until the callback returns. Null means there is
  // no reason to report.
  const char* reason = nullptr;
  if (refusal) {
    // Rounded down to whole seconds: an age of 29.9 s counts as 29 and is still reported, while
    // 30.0 s is not.
    const auto age = std::chrono::floor<std::chrono::seconds>(clock_.now() - refusal->when);
    const bool has_nul = refusal->reason.find('\0') != std::string::npos;
    if (age < kRefusalLife && !has_nul) reason = refusal->reason.c_str();
  }
  callbacks_.table.stopped(callbacks_.context, reason);
}

void Host::settings_changed(const ipc::Settings& settings) {
  // The exchange yields the previous value, so that split routes are woken for a real change of
  // the switch and not for each settings update.
  const bool was_on = kill_switch_.exchange(settings.kill_switch);
  set_rules(settings.split_tunnel);
  // The applied tunnel gains or loses its split routes (none apply while the switch is on).
  if (was_on != settings.kill_switch) wake_split();
}

}  // namespace qv::vpn_core::host
