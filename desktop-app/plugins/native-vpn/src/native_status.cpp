/*
 * Turns the layer's numeric status reports into typed values and passes them to one sink for the
 * whole process. The first sink installed stays and later ones are dropped. The sink is called
 * after the lock is released, so a slow one does not hold up other reports.
 */
#include "qv/native_vpn/native_status.hpp"

#include <memory>
#include <mutex>

#include "utf8.hpp"

namespace qv::native_vpn {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const StatusSink> installed_sink;

}  // namespace

VpnStatus vpn_status_from_code(std::int32_t code) {
  // Checked before the cast: -1 or 6 names no status and reads as Invalid.
  if (code < 0 || code > 5) return VpnStatus::Invalid;
  return static_cast<VpnStatus>(code);
}

NativeStatus native_status_from(std::int32_t kind, std::int32_t code,
                                const std::optional<std::string>& message) {
  if (kind == 0) return native_status::Tunnel{vpn_status_from_code(code)};
  if (kind == 2) return native_status::Ikev2{vpn_status_from_code(code)};
  // Each kind other than 0 and 2 is read as the extension's.
  switch (code) {
    case 0:
      return native_status::ExtensionReady{};
    case 1:
      return native_status::ExtensionNeedsApproval{};
    case 3:
      return native_status::ExtensionAfterReboot{};
    default:
      break;
  }
  // 104 gives 4, while an unexpected code below 100, such as 2, gives 0.
  const std::int32_t failure = code >= 100 ? code - 100 : 0;
  return native_status::ExtensionFailed{failure, message ? with_valid_utf8(*message) : ""};
}

void install_status_sink(StatusSink sink) {
  std::lock_guard lock(sink_mutex);
  if (!installed_sink) installed_sink = std::make_shared<const StatusSink>(std::move(sink));
}

void on_status(std::int32_t kind, std::int32_t code, const std::optional<std::string>& message) {
  std::shared_ptr<const StatusSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed_sink;
  }
  if (sink && *sink) (*sink)(native_status_from(kind, code, message));
}

}  // namespace qv::native_vpn
