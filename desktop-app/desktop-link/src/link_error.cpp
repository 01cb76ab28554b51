/*
 * Turns a link error into text by visiting its variant; an alternative without an overload here
 * does not compile.
 */
#include "qv/desktop_link/link_error.hpp"

namespace qv::desktop_link {

// Core gives its message alone; the problem stored beside it is not part of the text.
std::string LinkError::text() const {
  struct Text {
    std::string operator()(NotConnected) const { return "not connected to the VPN service"; }
    std::string operator()(const Core& core) const { return core.message; }
    std::string operator()(NotSignedIn) const { return "not signed in"; }
    std::string operator()(PermissionDenied) const { return "the VPN permission was not given"; }
    std::string operator()(const Failed& failed) const { return failed.text; }
  };
  return std::visit(Text{}, value_);
}

}  // namespace qv::desktop_link
