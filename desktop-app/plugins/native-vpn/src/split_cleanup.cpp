/*
 * Retires what a 1.x install left behind. It loads the proxy configurations, converts or removes
 * those of the 1.x provider, and only then asks the extension manager to deactivate the 1.x
 * extension. The manager's answer arrives through a delegate that feeds a one-shot channel, which
 * the coroutine awaits. A failed load or a failed configuration step ends the work with code 1
 * before any deactivation is requested.
 */
#include "qv/native_vpn/split_cleanup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "qv/base/one_shot.hpp"
#include "qv/native_vpn/service_native_vpn.hpp"

namespace qv::native_vpn {
namespace {

using sysext::ExtensionError;
using sysext::ExtensionProperties;
using sysext::ExtensionRequest;

// What the delegate passes back through the channel; the message ends up in the cleanup's answer
// whether or not the deactivation failed.
struct Deactivated {
  bool failed = false;
  std::string message;
};

// Hears the deactivation's one outcome; a replacement is never wanted.
class Deactivation final : public sysext::ExtensionRequestDelegate {
 public:
  explicit Deactivation(base::OneShotSender<Deactivated> finished)
      : finished_(std::move(finished)) {}

  sysext::ReplacementAction replacing(const ExtensionRequest&, const ExtensionProperties&,
                                      const ExtensionProperties&) override {
    return sysext::ReplacementAction::Cancel;
  }
  void needs_user_approval(const ExtensionRequest&) override {}
  void finished(const ExtensionRequest&, sysext::RequestResult result) override {
    finish(false, result == sysext::RequestResult::WillCompleteAfterReboot
                      ? "extension deactivated (after a restart)"
                      : "extension deactivated");
  }
  void failed(const ExtensionRequest&, const ExtensionError& error) override {
    // Not installed, or not deactivated because it is not active: nothing is left to do.
    const bool nothing_to_do =
        error.system_domain && (error.code == sysext::error_code::kExtensionNotFound ||
                                error.code == sysext::error_code::kExtensionNotDeactivated);
    finish(!nothing_to_do,
           fmt::format("extension not deactivated: {} ({})", error.description, error.code));
  }

 private:
  void finish(bool failed, std::string message) {
    // The sender is taken out before it is used, so a second outcome finds it empty and is
    // dropped.
    if (finished_) std::exchange(finished_, std::nullopt)->send({failed, std::move(message)});
  }

  std::optional<base::OneShotSender<Deactivated>> finished_;
};

asio::awaitable<Deactivated> deactivate_1x(sysext::ExtensionManager& manager) {
  auto [sender, receiver] = base::make_one_shot<Deactivated>();
  manager.submit(std::make_shared<ExtensionRequest>(
      ExtensionRequest{ExtensionRequest::Kind::Deactivation, std::string(kSplitProxy1xIdentifier),
                       std::make_shared<Deactivation>(std::move(sender))}));
  auto outcome = co_await receiver.receive();
  // A manager that went away without answering.
  if (!outcome) co_return Deactivated{true, "extension not deactivated: no answer (1)"};
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<CleanupAnswer> cleanup_1x(ProxyConfigurations& configurations,
                                          sysext::ExtensionManager& manager) {
  auto loaded = co_await configurations.load_all();
  if (!loaded) co_return CleanupAnswer{1, std::move(loaded.error())};
  const auto& list = *loaded;

  // A split configuration of the current provider makes converting pointless: with one present,
  // the 1.x entries are all removed.
  bool have_split = false;
  for (const auto& c : list) {
    have_split |= c.provider == kTunnelExtensionIdentifier &&
                  c.description == ServiceNativeVpn::kSplitDescription;
  }
  std::optional<std::size_t> to_convert;
  std::vector<std::size_t> to_remove;
  // At most one 1.x entry is converted, the first. With 1.x entries at 0 and 2 and no current
  // split configuration, 0 is converted, 2 is removed and the count is 2.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].provider != kSplitProxy1xIdentifier) continue;
    if (!have_split && !to_convert) {
      to_convert = i;
    } else {
      to_remove.push_back(i);
    }
  }
  const std::size_t changed = to_remove.size() + (to_convert ? 1 : 0);

  std::vector<std::string> failures;
  // Entries that need no change leave the step at its default, success. A failed step does not
  // stop the later ones; the errors are gathered and joined.
  for (std::size_t i = 0; i < list.size(); ++i) {
    Result<void, std::string> step;
    if (to_convert == i) {
      step = co_await configurations.convert(i);
    } else if (std::find(to_remove.begin(), to_remove.end(), i) != to_remove.end()) {
      step = co_await configurations.remove(i);
    }
    if (!step) failures.push_back(std::move(step.error()));
  }
  if (!failures.empty()) co_return CleanupAnswer{1, fmt::format("{}", fmt::join(failures, "; "))};

  auto deactivated = co_await deactivate_1x(manager);
  co_return CleanupAnswer{
      deactivated.failed ? 1 : 0,
      fmt::format("{} configuration(s) of 1.x cleaned up; {}", changed, deactivated.message)};
}

}  // namespace qv::native_vpn
