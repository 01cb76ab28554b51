/*
 * Carries out the configuration store's requests as calls on the daemon's socket. Asynchronous
 * requests are posted to a small pool, where a blocking call sends a kind and a body, unwraps the
 * JSON answer and hands the result to the completion. Saving first polls until the socket accepts
 * connections, because it may follow an activation that is still bringing the daemon up; the other
 * requests call straight away. The version query skips the pool and blocks its own caller.
 */
#include "qv/native_browser_protection/configurations.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <asio/post.hpp>
#include <cstring>
#include <thread>

#include "qv/base/unique_fd.hpp"
#include "qv/netext/proxy_service.hpp"
#include "qv/xpc/call.hpp"

namespace qv::native_browser_protection {

namespace call_kind = netext::proxy_call;

namespace {

bool accepts_connections(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The path and its terminating zero must both fit in sun_path: with Linux's 108 bytes, 107
  // characters pass and 108 are refused. A longer path counts as not listening.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd &&
         ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// The daemon is the store, and it listens only once its unit runs: a save that follows an
// activation still starting the unit (or waiting for the user's approval) waits for it.
void wait_for_listener(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
  // Running out of time is not reported: the call that follows fails by itself and supplies the
  // error. The socket is probed at least once, even with a zero limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!accepts_connections(socket) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

netext::TunnelConfiguration protection_configuration(netext::TunnelConfiguration configuration) {
  // The whole provider configuration is replaced, so older keys in it do not survive; fields not
  // assigned in this function keep their loaded values.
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

DaemonConfigurations::~DaemonConfigurations() {
  // Posted work captures this object, so the pool must drain before the members go. Destruction
  // can therefore block for as long as the queued calls and their completions take.
  calls_.join();
}

Result<nlohmann::json, std::string> DaemonConfigurations::call(std::uint8_t kind,
                                                               const std::string& body) const {
  auto reply =
      xpc::call({.socket_path = socket_, .service = proxy_, .timeout = call_timeout_}, kind, body);
  if (!reply) return unexpected(reply.error());
  if (!*reply) return unexpected(std::string("the browser proxy gave no answer"));
  // Parsing without exceptions yields a discarded value for bad JSON, which then fails the object
  // test below instead of throwing on a pool thread.
  auto answer = nlohmann::json::parse(**reply, nullptr, false);
  if (!answer.is_object() || !answer.contains("ok")) {
    return unexpected(std::string("the browser proxy's answer is not understood"));
  }
  // Only the boolean true is success. {"ok":false,"error":"busy"} gives the error "busy", while
  // {"ok":false} or an error that is not a string gives "refused".
  if (answer["ok"] != true) {
    const auto error = answer.find("error");
    return unexpected(error != answer.end() && error->is_string() ? error->get<std::string>()
                                                                  : std::string("refused"));
  }
  // An answer without a value becomes JSON null, which load reads as no stored configuration.
  return answer.value("value", nlohmann::json());
}

template <class T>
void DaemonConfigurations::later(Done<T> done, std::function<Result<T, std::string>()> work) {
  // The completion runs on the pool thread that did the work. With two threads, one that blocks,
  // or a save waiting for the listener, leaves a single thread for other requests.
  asio::post(calls_, [done = std::move(done), work = std::move(work)] { done(work()); });
}

void DaemonConfigurations::load(Done<std::optional<netext::TunnelConfiguration>> done) {
  later<std::optional<netext::TunnelConfiguration>>(
      std::move(done), [this]() -> Result<std::optional<netext::TunnelConfiguration>, std::string> {
        auto value = call(call_kind::kLoadConfiguration, {});
        if (!value) return unexpected(value.error());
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
  // The configuration is serialised before this returns, so the caller's reference need not
  // outlive the call.
  later<void>(
      std::move(done),
      [this,
       body = netext::configuration_to_json(configuration).dump()]() -> Result<void, std::string> {
        wait_for_listener(socket_, call_timeout_);
        auto value = call(call_kind::kSaveConfiguration, body);
        if (!value) return unexpected(value.error());
        return {};
      });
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

std::optional<std::string> DaemonConfigurations::running_version() const {
  auto value = call(call_kind::kStatus, {});
  // Works on the same answer as status, but reads the version from the raw JSON; a missing or
  // non-string version counts as no answer.
  if (!value || !value->is_object()) return std::nullopt;
  const auto version = value->find("version");
  if (version == value->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

}  // namespace qv::native_browser_protection
