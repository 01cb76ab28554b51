/*
 * Tells other processes that shared state has changed, through named notifications tied to a
 * folder. A signal carries no data, only its name, and both posting and observing turn failures
 * into log warnings, so callers must not count on delivery.
 */
#include "qv/browser_core/signal.hpp"

#include "qv/base/log.hpp"
#include "qv/notify/notify.hpp"

namespace qv::browser_core {
namespace {

constexpr std::string_view kLog = "qv_browser_core::signal";
constexpr std::string_view kSettingsName = "com.hollin.quorvel.safari.settings";
constexpr std::string_view kRuntimeName = "com.hollin.quorvel.safari.runtime";

}  // namespace

std::string_view name(Signal signal) {
  return signal == Signal::settings ? kSettingsName : kRuntimeName;
}

// The inverse of name(); a name it does not know gives nothing.
std::optional<Signal> signal_from_name(std::string_view name) {
  if (name == kSettingsName) return Signal::settings;
  if (name == kRuntimeName) return Signal::runtime;
  return std::nullopt;
}

void post(Signal signal, const std::filesystem::path& folder) {
  if (auto posted = notify::post(folder, name(signal)); !posted) {
    base::log::warn(kLog, "{}", posted.error());
  }
}

SignalObserver::SignalObserver(Signal signal, const std::filesystem::path& folder,
                               asio::any_io_executor executor, std::function<void()> handler) {
  auto observer = notify::Observer::watch(folder, std::string(name(signal)), std::move(executor),
                                          std::move(handler));
  // On failure the object exists but observes nothing, and cancel() has no effect.
  if (!observer) {
    base::log::warn(kLog, "{}", observer.error());
    return;
  }
  observer_ = std::move(*observer);
}

SignalObserver::~SignalObserver() {
  cancel();
}

void SignalObserver::cancel() {
  // Makes a second call harmless, as when the destructor follows an explicit cancel.
  if (!observer_) return;
  observer_->cancel();
  observer_.reset();
}

}  // namespace qv::browser_core
