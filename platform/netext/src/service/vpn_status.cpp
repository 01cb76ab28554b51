/*
 * Gives each VPN status its name and carries a status report to JSON and back. The writer puts in
 * both fields, with null for no error; the reader checks the type of each field it takes and gives
 * one error text for any malformed answer.
 */
#include "qv/netext/vpn_status.hpp"

#include <array>

namespace qv::netext {
namespace {

// The order must be that of VpnStatus, because the names are found by the enum's value and turned
// back by a cast: "connected" at index 3 stands for the value 3.
constexpr std::array<std::string_view, 6> kNames = {"invalid",   "disconnected", "connecting",
                                                    "connected", "reasserting",  "disconnecting"};

}  // namespace

// The value indexes the table unchecked, so it must be below 6.
std::string_view status_name(VpnStatus status) {
  return kNames[static_cast<std::size_t>(status)];
}

std::optional<VpnStatus> status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<VpnStatus>(i);
  }
  return std::nullopt;
}

bool is_running(VpnStatus status) {
  return status == VpnStatus::Connecting || status == VpnStatus::Connected ||
         status == VpnStatus::Reasserting;
}

nlohmann::json status_to_json(const StatusReport& report) {
  nlohmann::json error = nullptr;
  if (report.last_error) {
    error = {{"domain", report.last_error->domain},
             {"code", report.last_error->code},
             {"message", report.last_error->message}};
  }
  return {{"status", status_name(report.status)}, {"last_error", std::move(error)}};
}

Result<StatusReport, std::string> status_from_json(const nlohmann::json& json) {
  const std::string bad = "the service's status answer is malformed";
  if (!json.is_object()) return unexpected(bad);
  auto name = json.find("status");
  if (name == json.end() || !name->is_string()) return unexpected(bad);
  auto status = status_from_name(name->get_ref<const std::string&>());
  if (!status) return unexpected(bad);
  StatusReport report{*status, std::nullopt};
  auto error = json.find("last_error");
  // A missing last_error reads the same as null: a report without an error.
  if (error == json.end() || error->is_null()) return report;
  if (!error->is_object()) return unexpected(bad);
  auto domain = error->find("domain");
  auto code = error->find("code");
  auto message = error->find("message");
  // Each iterator is compared with end before it is dereferenced, so the order within each pair
  // matters.
  if (domain == error->end() || !domain->is_string() || code == error->end() ||
      !code->is_number_integer() || message == error->end() || !message->is_string()) {
    return unexpected(bad);
  }
  report.last_error =
      ProviderError{domain->get<std::string>(), code->get<int>(), message->get<std::string>()};
  return report;
}

}  // namespace qv::netext
