#include "qv/vpn/protocol_engine.hpp"

namespace qv::vpn {
namespace {

struct Slot {
  std::shared_ptr<ProtocolEngine> engine;
  std::string_view missing;  // the text when the slot is empty
};

Slot slot_for(const ProtocolEngines& engines, const api::Transport& transport) {
  if (std::holds_alternative<api::Transport::OpenVpn>(transport.value)) {
    return {engines.openvpn, "OpenVPN engine is not linked"};
  }
  if (std::holds_alternative<api::Transport::Ikev2>(transport.value)) {
    return {engines.ikev2, "IKEv2 engine is not linked"};
  }
  return {nullptr, "invalid engine protocol"};
}

}  // namespace

asio::awaitable<ProtocolStart> ProtocolEngines::start(ProtocolDescriptor descriptor,
                                                      TunnelContext context) const {
  // Copied before the first suspension: the engine lives as long as its start.
  const Slot slot = slot_for(*this, descriptor.transport);
  if (!slot.engine) co_return unexpected(Error::Setup{std::string(slot.missing)});
  auto started = co_await slot.engine->start(std::move(descriptor), std::move(context));
  co_return started;
}

}  // namespace qv::vpn
