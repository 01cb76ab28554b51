// The controller's decision on each new flow of the browser.

#include <sys/socket.h>

#include <asio/post.hpp>
#include <cerrno>
#include <charconv>

#include "qv/base/log.hpp"
#include "qv/browser_provider/proxy_controller.hpp"

namespace qv::browser_provider {
namespace {

using browser_proxy_core::FlowAction;
using browser_proxy_core::FlowFacts;
using browser_proxy_core::FlowProtocol;

constexpr std::string_view kLog = "qv_browser_provider::flows";

// The error an app sees on a flow the proxy refuses.
const netext::NetworkError kRefused{ECONNREFUSED, "the flow was refused"};

// Closes both directions with the same error, so neither a read nor a write is left open.
void refuse(netext::AppProxyFlow& flow) {
  flow.closeRead(kRefused);
  flow.closeWrite(kRefused);
}

std::optional<std::int64_t> port_number(std::string_view text) {
  std::uint16_t port = 0;
  // The whole text must be a number that fits 16 bits: "443" passes, while "70000", "80x" and an
  // empty text give nullopt.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// A TCP stream over a duplicate of the flow's socket, on `executor`.
std::unique_ptr<TcpStream> stream_of(netext::TcpFlow& flow, const asio::any_io_executor& executor) {
  // The stream gets a descriptor of its own, so closing either one does not take the other's away.
  auto duplicate = flow.duplicateSocket();
  if (!duplicate) return nullptr;
  int domain = 0;
  socklen_t size = sizeof domain;
  // The assign below needs the protocol, so the address family is asked of the socket itself.
  if (::getsockopt(duplicate->get(), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return nullptr;
  asio::ip::tcp::socket socket(executor);
  asio::error_code error;
  socket.assign(domain == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                duplicate->release(), error);
  if (error) return nullptr;
  return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace

// True means the flow has been dealt with, either refused or handed to a session; false leaves it
// to the caller. May run off the strand: it reads stopping_ under its lock and judges the flow by
// one copy of the policy.
bool ProxyController::handle(std::shared_ptr<netext::AppProxyFlow> flow,
                             std::optional<std::string> udpIP, std::uint16_t udpPort) {
  if (!flow) return false;
  {
    std::lock_guard lock(flagsLock_);
    if (stopping_) return false;
  }
  const auto policy = state().policy;
  if (dynamic_cast<netext::UdpFlow*>(flow.get())) {
    const FlowFacts facts{true, FlowProtocol::udp, std::nullopt, std::move(udpIP), udpPort};
    // UDP is never carried by a session: a drop refuses the flow and any other decision declines
    // it.
    if (browser_proxy_core::FlowDecision::decide(facts, policy) != FlowAction::drop) return false;
    refuse(*flow);
    return true;
  }
  auto* tcp = dynamic_cast<netext::TcpFlow*>(flow.get());
  if (!tcp) return false;
  const auto endpoint = tcp->remoteEndpoint();
  if (!endpoint) return false;
  const auto port = port_number(endpoint->port);
  if (!port) return false;
  FlowFacts facts{true, FlowProtocol::tcp, std::nullopt, std::nullopt, *port};
  if (browser_proxy_core::IPAddress::parse(endpoint->hostname)) {
    facts.remoteIP = endpoint->hostname;
    facts.remoteHost = tcp->remoteHostname();
  } else {
    facts.remoteHost = endpoint->hostname;
  }
  const auto action = browser_proxy_core::FlowDecision::decide(facts, policy);
  switch (action) {
    case FlowAction::decline:
      return false;
    case FlowAction::drop:
      refuse(*flow);
      return true;
    case FlowAction::direct:
    // These three all get a session; hold differs in that the session first waits for a healthy
    // snapshot.
    case FlowAction::relay:
    case FlowAction::hold:
      break;
  }
  auto stream = stream_of(*tcp, setup_.executor);
  if (!stream) {
    base::log::warn(kLog, "a flow without a socket of its own is declined");
    return false;
  }
  auto session = TCPSession::create(setup_.executor, std::move(stream), std::move(facts),
                                    action == FlowAction::hold, weak_from_this());
  // Added before it starts: a session that closed at once would otherwise remove itself first and
  // then be added, and the registry would keep a dead entry.
  sessions_.add(session);
  session->start();
  return true;
}

void ProxyController::setPolicyListener(PolicyListener listener) {
  {
    // The lock ends before the post, and announcePolicy takes it again to read the listener.
    std::lock_guard lock(flagsLock_);
    policyListener_ = std::move(listener);
  }
  // On the strand, so the first call cannot overtake a later pass's.
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->announcePolicy();
  });
}

// Calls a copy of the listener with no lock held, so the listener may call back into the
// controller, even to replace itself.
void ProxyController::announcePolicy() {
  PolicyListener listener;
  {
    std::lock_guard lock(flagsLock_);
    listener = policyListener_;
  }
  if (listener) listener(state().policy);
}

}  // namespace qv::browser_provider
