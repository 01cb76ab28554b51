/*
 * Each Client forwards its work to one protocol object, chosen when the client is constructed:
 * from the installed factory if there is one, otherwise from make_engine. The tunnel and socket
 * callbacks have defaults here for a subclass to override. Stop is a one-way latch that runs a
 * registered handler at most once, whichever of stop() and on_stop() comes first.
 */
#include "qv/openvpn_core/client.hpp"

#include "engine.hpp"
#include "qv/openvpn_core/protocol.hpp"

namespace qv::openvpn_core {
namespace {

std::mutex factory_mutex;
ProtocolFactory& current_factory() {
  static ProtocolFactory factory;
  return factory;
}

std::unique_ptr<Protocol> make_protocol() {
  std::lock_guard lock(factory_mutex);
  // The factory runs with factory_mutex held, so it must not call use_protocol or make another
  // Client: the mutex is not recursive.
  if (current_factory()) return current_factory()();
  return make_engine();
}

}  // namespace

void use_protocol(ProtocolFactory factory) {
  std::lock_guard lock(factory_mutex);
  current_factory() = std::move(factory);
}

EvalConfig check_profile(const Config& config) {
  std::string_view text = config.content;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The space is part of the match: "  remote host 1194" passes once its indent is gone, while
    // "remote-cert-tls server" does not.
    if (line.starts_with("remote ") || line.starts_with("--remote ")) return {};
  }
  return {true, "ERR_PROFILE_NO_REMOTE: the profile names no server"};
}

void Stop::stop() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    handlers.swap(handlers_);
  }
  // Handlers run outside the lock, so one of them may call stopped() or on_stop() without a
  // deadlock.
  for (auto& handler : handlers) handler();
}

bool Stop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void Stop::on_stop(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      handlers_.push_back(std::move(handler));
      return;
    }
  }
  // The stop has already happened, so the handler runs at once on the caller's thread.
  handler();
}

Client::Client() : protocol_(make_protocol()) {}
Client::~Client() = default;

bool Client::tun_builder_set_remote_address(const std::string&, bool) {
  return false;
}
bool Client::tun_builder_add_address(const std::string&, int, const std::string&, bool, bool) {
  return false;
}
bool Client::tun_builder_reroute_gw(bool, bool, unsigned) {
  return false;
}
bool Client::tun_builder_add_route(const std::string&, int, int, bool) {
  return false;
}
bool Client::tun_builder_exclude_route(const std::string&, int, int, bool) {
  return false;
}
bool Client::tun_builder_set_dns_options(const DnsOptions&) {
  return false;
}
bool Client::tun_builder_set_mtu(int) {
  return false;
}
bool Client::tun_builder_set_session_name(const std::string&) {
  return false;
}
bool Client::tun_builder_set_allow_family(int, bool) {
  return true;
}
bool Client::socket_protect(int, const std::string&, bool) {
  return true;
}

EvalConfig Client::eval_config(const Config& config) {
  return protocol_->evaluate(config);
}
Status Client::connect() {
  return protocol_->run(*this);
}
ConnectionInfo Client::connection_info() {
  return protocol_->connection_info();
}
TransportStats Client::transport_stats() const {
  return protocol_->transport_stats();
}
std::int64_t Client::stats_value(std::size_t index) const {
  // An index past the counters reads as zero and never reaches the protocol.
  return index < kErrorCount ? protocol_->error_count(index) : 0;
}

}  // namespace qv::openvpn_core
