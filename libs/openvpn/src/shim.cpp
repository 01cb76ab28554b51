/*
 * Runs one OpenVPN session behind flat C functions and reports through the callbacks given at
 * creation. The order is qvov_create, then qvov_run, which stays in connect() for the length of
 * the session, then qvov_free; qvov_stop and qvov_get_stats touch atomics only, so another thread
 * can call them during the run. While connecting, the library calls the tun_builder functions,
 * which gather the pushed settings in one Settings, and tun_builder_establish() hands these over
 * as a flat View. clock_tick() is where stop requests reach the library and fresh counters reach
 * the atomics.
 */
#include <openssl/crypto.h>

#include <memory>

#include "shim_client.hpp"

namespace qv::openvpn::shim {
namespace {

// Borrows the strings instead of copying them, so the result must not outlive the Network.
qvov_network flat(const Network& network) {
  return {network.address.c_str(), network.gateway.c_str(), network.prefix_length,
          network.metric,          network.ipv6 ? 1 : 0,    network.exclude ? 1 : 0};
}

// Counts are whole seconds / 1024 in the library; milliseconds here.
std::int64_t to_milliseconds(std::int64_t units) {
  // Multiplies first to keep the fraction: 1536 units give 1500 ms, where dividing first would
  // give 1000. A negative count becomes -1, the value last_packet_ms starts with.
  return units < 0 ? -1 : units * 1000 / 1024;
}

}  // namespace

Settings::View::View(const Settings& settings) {
  for (const auto& address : settings.addresses) addresses_.push_back(flat(address));
  for (const auto& route : settings.routes) routes_.push_back(flat(route));
  for (const auto& server : settings.dns) dns_.push_back(server.c_str());
  // The pointers are taken once all three vectors are full, because a later push_back could move
  // their storage.
  record_ = {addresses_.data(),
             addresses_.size(),
             routes_.data(),
             routes_.size(),
             dns_.data(),
             dns_.size(),
             settings.remote_address.c_str(),
             settings.mtu,
             1};
}

bool Client::tun_builder_new() {
  // The functions below append, so without this reset a second setup would still carry the
  // addresses and routes of the first.
  settings.reset();
  return true;
}

bool Client::tun_builder_set_remote_address(const std::string& address, bool) {
  settings.remote_address = address;
  return true;
}

bool Client::tun_builder_add_address(const std::string& address, int prefix_length,
                                     const std::string& gateway, bool ipv6, bool) {
  if (ipv6) return false;
  settings.addresses.push_back({address, gateway, prefix_length, -1, false, false});
  return true;
}

bool Client::tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned) {
  if (ipv6) return false;
  if (ipv4) settings.routes.push_back({"0.0.0.0", "", 0, -1, false, false});
  return true;
}

bool Client::tun_builder_add_route(const std::string& address, int prefix_length, int metric,
                                   bool ipv6) {
  if (ipv6) return false;
  settings.routes.push_back({address, "", prefix_length, metric, false, false});
  return true;
}

bool Client::tun_builder_exclude_route(const std::string& address, int prefix_length, int metric,
                                       bool ipv6) {
  settings.routes.push_back({address, "", prefix_length, metric, ipv6, true});
  return true;
}

bool Client::tun_builder_set_dns_options(const openvpn_core::DnsOptions& options) {
  // Each call replaces the list. One server that is not plain DNS, has an IPv6 address or uses a
  // port other than 0 or 53 refuses the whole set.
  settings.dns.clear();
  for (const auto& [priority, server] : options.servers) {
    if (server.transport != openvpn_core::DnsTransport::Plain) return false;
    for (const auto& address : server.addresses) {
      if (address.address.find(':') != std::string::npos) return false;
      if (address.port != 0 && address.port != 53) return false;
      settings.dns.push_back(address.address);
    }
  }
  return true;
}

bool Client::tun_builder_set_mtu(int mtu) {
  settings.mtu = mtu;
  return true;
}

bool Client::tun_builder_set_session_name(const std::string&) {
  return true;
}

bool Client::tun_builder_set_allow_family(int family, bool allow) {
  // False for one pair only, IPv6 being allowed; blocking IPv6 is accepted, and so is either
  // answer for another family.
  return !(family == openvpn_core::kFamilyIpv6 && allow);
}

int Client::tun_builder_establish() {
  // The view lives in this stack frame, so the callback has to copy whatever it wants to keep.
  const Settings::View view(settings);
  tun_fd = callbacks_.establish(callbacks_.context, view.get());
  return tun_fd;
}

bool Client::tun_builder_persist() {
  return false;
}

bool Client::socket_protect(int socket, const std::string&, bool) {
  return callbacks_.protect(callbacks_.context, socket) != 0;
}

void Client::event(const openvpn_core::Event& event) {
  // A later error overwrites an earlier one, so qvov_run names the last one in its closing event.
  if (event.error || event.fatal) last_error = event.name;
  if (event.name == "DISCONNECTED") return;  // the glue's own ends qvov_run
  emit(event.name, event.error, event.fatal, 0);
  // The library may not reconnect by itself: the session ends and the VPN core decides.
  if (event.name == "RECONNECTING") stop_requested = true;
}

void Client::external_pki_cert_request(openvpn_core::ExternalPkiRequest& request) {
  request.error = true;
  request.error_text = "the profile carries its own key";
}

void Client::external_pki_sign_request(openvpn_core::ExternalPkiRequest& request) {
  request.error = true;
  request.error_text = "the profile carries its own key";
}

void Client::clock_tick() {
  // Turns the flag set by qvov_stop() or by a RECONNECTING event into a real stop. A request
  // therefore waits for the next tick, and ticks are set 100 ms apart in qvov_create.
  if (stop_requested) stop_->stop();
  const auto stats = transport_stats();
  bytes_in = static_cast<std::uint64_t>(stats.bytes_in);
  bytes_out = static_cast<std::uint64_t>(stats.bytes_out);
  last_packet_ms = to_milliseconds(stats.last_packet_received);
}

void Client::emit(const std::string& name, bool error, bool fatal, std::uint32_t code) {
  auto info = connection_info();
  // An undefined connection is reported with blank details. The record points into these locals,
  // so it is valid only until the callback returns.
  if (!info.defined) info = {};
  const Settings::View view(settings);
  const qvov_event record{name.c_str(),
                          info.vpn_ip4.c_str(),
                          info.server_ip.c_str(),
                          info.server_proto.c_str(),
                          info.server_port.c_str(),
                          view.get(),
                          reserved64,
                          reserved32,
                          error ? 1U : 0U,
                          fatal ? 1U : 0U,
                          code};
  callbacks_.event(callbacks_.context, &record);
}

void Client::report_errors() {
  for (std::size_t index = 0; index < openvpn_core::kErrorCount; ++index) {
    if (stats_value(index) <= 0) continue;
    const std::string name(openvpn_core::kErrorNames[index]);
    emit(name, true, false, static_cast<std::uint32_t>(index));
    // The first counter above zero names the failure, but only when no event has done so and no
    // stop was requested; errors counted in a stopped session do not make it a failed one.
    if (last_error.empty() && !stop_requested) last_error = name;
  }
}

}  // namespace qv::openvpn::shim

using qv::openvpn::shim::Client;

extern "C" qvov_session* qvov_create(const char* profile, int32_t connect_timeout,
                                     qvov_callbacks callbacks) {
  try {
    auto session = std::make_unique<qvov_session>(callbacks);
    qv::openvpn_core::Config config;
    config.content = profile != nullptr ? profile : "";
    config.conn_timeout = connect_timeout;
    config.tun_persist = false;
    config.google_dns_fallback = false;
    config.retry_on_auth_failed = false;
    config.ssl_debug_level = 0;
    config.allow_unused_addr_families = "no";
    config.compression_mode = "no";
    config.clock_tick_ms = 100;
    const auto evaluated = session->client.eval_config(config);
    // Done before the result is looked at, so a rejected and an accepted profile are both wiped
    // from this copy. A plain memset on memory about to be freed could be optimised away.
    OPENSSL_cleanse(config.content.data(), config.content.size());
    if (evaluated.error) {
      // This callback runs before the caller holds a session, and the unique_ptr frees the session
      // on return.
      session->client.emit("PROFILE_REJECTED", true, true, 0);
      return nullptr;
    }
    return session.release();
  } catch (...) {
    return nullptr;
  }
}

extern "C" void qvov_run(qvov_session* session) {
  Client& client = session->client;
  // A stop that came before the run: connect() is not called and DISCONNECTED is the one event
  // sent.
  if (client.stop_requested) {
    client.emit("DISCONNECTED", false, false, 0);
    return;
  }
  try {
    client.emit("CONNECTING", false, false, 0);
    const auto status = client.connect();
    client.report_errors();
    client.clock_tick();  // the counters' final totals
    // Last source for a name, after the events and the counters. With an empty status text the
    // closing event is "CORE_ERROR", marked both error and fatal.
    if (status.error && client.last_error.empty()) {
      client.last_error = status.status.empty() ? "CORE_ERROR" : status.status;
    }
    const bool failed = !client.last_error.empty();
    client.emit(failed ? client.last_error : "STOPPED", failed, status.error, 0);
  } catch (...) {
    client.emit("CORE_ERROR", true, true, 0);
  }
  client.tun_fd = -1;
  // Sent after the normal and the failed path alike, so it closes the run. The catch keeps an
  // exception from crossing the C boundary.
  try {
    client.emit("DISCONNECTED", false, false, 0);
  } catch (...) {
  }
}

extern "C" void qvov_stop(qvov_session* session) {
  session->client.stop_requested = true;
}

extern "C" void qvov_get_stats(qvov_session* session, qvov_stats* out) {
  // Three separate atomic reads: the values may stem from two different ticks.
  out->bytes_in = session->client.bytes_in;
  out->bytes_out = session->client.bytes_out;
  out->last_packet_ms = session->client.last_packet_ms;
}

extern "C" void qvov_free(qvov_session* session) {
  delete session;
}
