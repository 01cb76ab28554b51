/*
 * Gives each kind of connection error its text and decides which errors end an attempt for good.
 * Error::text() visits the variant with TextOf, which has one overload per kind; a new kind
 * without one does not compile. Texts of wrapped errors are placed after a prefix or passed on
 * unchanged.
 */
#include "qv/vpn/error.hpp"

#include "qv/base/duration_text.hpp"

namespace qv::vpn {
namespace {

constexpr std::string_view kTryAutomatic = "Try Automatic in Settings > Connection > Protocol.";

struct TextOf {
  std::string operator()(const Error::Setup& e) const { return e.text; }
  std::string operator()(const Error::RequiresV2& e) const {
    return fmt::format("{} requires middleware API v2; it cannot use API v1", e.protocol);
  }
  // The advice comes before the cause: protocol "IKEv2" with text "timed out" reads "IKEv2 could
  // not connect. Try Automatic in Settings > Connection > Protocol. timed out".
  std::string operator()(const Error::ProtocolFailed& e) const {
    return fmt::format("{} could not connect. {} {}", e.protocol, kTryAutomatic, e.text);
  }
  std::string operator()(const Error::Middleware& e) const {
    return fmt::format("middleware: {}", e.error.text());
  }
  std::string operator()(const Error::Tunnel& e) const {
    return fmt::format("tunnel: {}", e.error.text());
  }
  std::string operator()(const Error::NoEndpoint&) const {
    return "the middleware returned no endpoint";
  }
  std::string operator()(const Error::InvalidField& e) const {
    return fmt::format("the middleware returned an invalid {}: {}", e.field, e.text);
  }
  std::string operator()(const Error::NoHandshake& e) const {
    return fmt::format("no handshake with {} within {}", e.endpoint, base::duration_text(e.within));
  }
  std::string operator()(const Error::Cancelled&) const {
    return "the connection attempt was cancelled";
  }
  std::string operator()(const Error::NoNetwork&) const {
    return "no network connection (no default route outside the VPN)";
  }
  std::string operator()(const Error::Stealth& e) const { return e.error.text; }
  std::string operator()(const Error::NoStealth&) const {
    return "this location does not offer Tessline";
  }
  std::string operator()(const Error::WireGuardFailed& e) const {
    return fmt::format("WireGuard could not connect. {} {}", kTryAutomatic, e.text);
  }
  std::string operator()(const Error::StealthFailed& e) const {
    return fmt::format("Tessline could not connect. {} {}", kTryAutomatic, e.text);
  }
  std::string operator()(const Error::AllFailed& e) const {
    // Both texts arrive finished; `others` may already list several phases, joined with "; ".
    return fmt::format("no protocol connected. WireGuard: {}. Others: {}", e.wireguard, e.others);
  }
  std::string operator()(const Error::Platform& e) const { return e.text; }
  std::string operator()(const Error::AnotherVpn&) const { return "another VPN app is active"; }
};

}  // namespace

// Besides a cancellation, only the middleware answers 400, 401 and 403 are fatal, because another
// transport would send the same refused request or credentials. Others, such as 404 or 500, leave
// room for the next phase.
bool Error::is_fatal() const {
  if (is<Cancelled>()) return true;
  const auto* middleware = get_if<Middleware>();
  if (!middleware) return false;
  auto status = middleware->error.http_status();
  return status == 400 || status == 401 || status == 403;
}

std::string Error::text() const { return std::visit(TextOf{}, variant()); }

}  // namespace qv::vpn
