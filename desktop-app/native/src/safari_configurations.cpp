/*
 * Manages the browser proxy's tunnel configuration by sending requests to another process and
 * turning its JSON answers into typed results. The methods that take a callback hand their work to
 * calls_ through later, so they return at once and the callback runs on one of the pool's threads;
 * running_version blocks its caller instead. Requests go out through call, which also checks the
 * answer's outer form, so its callers see just the value or an error text.
 */
#include "qv/desk/safari_configurations.hpp"

#include <asio/post.hpp>

#include "qv/netext/proxy_service.hpp"
#include "qv/xpc/call.hpp"

namespace qv::desk::safari {

namespace call_kind = netext::proxy_call;

// Works on its own copy: fields not assigned here keep the values passed in, while
// provider_configuration and the rule list are replaced whole, so earlier entries do not survive.
netext::TunnelConfiguration protection_configuration(netext::TunnelConfiguration configuration) {
  configuration.provider_configuration = {{"provider_bundle_identifier", kProxyIdentifier},
                                          {"server_address", kConfigurationName}};
  configuration.description = kConfigurationName;
  configuration.enabled = true;
  configuration.on_demand_rules = {netext::OnDemandRule{}};
  configuration.on_demand_enabled = true;
  return configuration;
}

DaemonConfigurations::DaemonConfigurations(std::filesystem::path socket, xpc::PeerPolicy proxy,
                                           std::chrono::milliseconds call_timeout)
    : socket_(std::move(socket)), proxy_(std::move(proxy)), call_timeout_(call_timeout) {}

// Waits for queued requests, so their callbacks still run and no work uses socket_ or proxy_ after
// they are gone. Must not run inside a callback, as that pool thread would wait for itself.
DaemonConfigurations::~DaemonConfigurations() {
  calls_.join();
}

Result<nlohmann::json, std::string> DaemonConfigurations::call(std::uint8_t kind,
                                                               const std::string& body) const {
  auto reply =
      xpc::call({.socket_path = socket_, .service = proxy_, .timeout = call_timeout_}, kind, body);
  if (!reply) return unexpected(reply.error());
  // Two layers: the outer result says whether the exchange worked, the inner optional whether an
  // answer came back.
  if (!*reply) return unexpected(std::string("the browser proxy gave no answer"));
  // With exceptions off, malformed text parses to a discarded value, which is no object, so the
  // next check covers it too.
  auto answer = nlohmann::json::parse(**reply, nullptr, false);
  if (!answer.is_object() || !answer.contains("ok")) {
    return unexpected(std::string("the browser proxy's answer is not understood"));
  }
  // Only a JSON true counts as success. {"ok":false,"error":"busy"} gives "busy"; an absent or
  // non-string error gives "refused".
  if (answer["ok"] != true) {
    const auto error = answer.find("error");
    return unexpected(error != answer.end() && error->is_string() ? error->get<std::string>()
                                                                  : std::string("refused"));
  }
  return answer.value("value", nlohmann::json());
}

template <class T>
void DaemonConfigurations::later(Done<T> done, std::function<Result<T, std::string>()> work) {
  asio::post(calls_, [done = std::move(done), work = std::move(work)] { done(work()); });
}

void DaemonConfigurations::load(Done<std::optional<netext::TunnelConfiguration>> done) {
  later<std::optional<netext::TunnelConfiguration>>(
      std::move(done), [this]() -> Result<std::optional<netext::TunnelConfiguration>, std::string> {
        auto value = call(call_kind::kLoadConfiguration, {});
        if (!value) return unexpected(value.error());
        // A null value is a success without a saved configuration, kept apart from a failed
        // request.
        if (value->is_null()) return std::nullopt;
        auto configuration = netext::configuration_from_json(*value);
        if (!configuration) return unexpected(configuration.error());
        return std::move(*configuration);
      });
}

void DaemonConfigurations::without_value(std::uint8_t kind, std::string body, Done<void> done) {
  later<void>(std::move(done), [this, kind, body = std::move(body)]() -> Result<void, std::string> {
    auto value = call(kind, body);
    if (!value) return unexpected(value.error());
    return {};
  });
}

void DaemonConfigurations::save(const netext::TunnelConfiguration& configuration, Done<void> done) {
  // Serialized before queueing, so the caller's configuration need not outlive this call.
  without_value(call_kind::kSaveConfiguration, netext::configuration_to_json(configuration).dump(),
                std::move(done));
}

void DaemonConfigurations::remove(Done<void> done) {
  without_value(call_kind::kRemoveConfiguration, {}, std::move(done));
}

void DaemonConfigurations::start(Done<void> done) {
  without_value(call_kind::kStart, {}, std::move(done));
}

void DaemonConfigurations::stop(Done<void> done) {
  without_value(call_kind::kStop, {}, std::move(done));
}

void DaemonConfigurations::status(Done<netext::VpnStatus> done) {
  later<netext::VpnStatus>(std::move(done), [this]() -> Result<netext::VpnStatus, std::string> {
    auto value = call(call_kind::kStatus, {});
    if (!value) return unexpected(value.error());
    auto report = netext::status_from_json(*value);
    if (!report) return unexpected(report.error());
    return report->status;
  });
}

// A failed request and an answer without a version text both give nullopt; the caller cannot tell
// them apart.
std::optional<std::string> DaemonConfigurations::running_version() const {
  auto value = call(call_kind::kStatus, {});
  if (!value || !value->is_object()) return std::nullopt;
  const auto version = value->find("version");
  if (version == value->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

}  // namespace qv::desk::safari
