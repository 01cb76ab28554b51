/*
 * Gives each alternative of the tunnel's error its display text.
 */
#include "qv/tunnel/error.hpp"

namespace qv::tunnel {
namespace {

// std::visit needs an overload for every alternative, so adding one to the variant without a text
// here does not compile.
struct TextOf {
  std::string operator()(const Error::InvalidKey& e) const {
    return fmt::format("invalid key: {}", e.reason);
  }
  std::string operator()(const Error::InvalidPrefix& e) const {
    return fmt::format("invalid IP prefix: {}", e.prefix);
  }
  std::string operator()(const Error::Malformed&) const {
    return "WireGuard returned a malformed configuration";
  }
  // An empty reason leaves the text ending in a colon and a space.
  std::string operator()(const Error::DidNotStart& e) const {
    return fmt::format("WireGuard did not start: {}", e.reason);
  }
  std::string operator()(const Error::NotRunning&) const { return "the tunnel is not running"; }
};

}  // namespace

std::string Error::text() const {
  return std::visit(TextOf{}, variant());
}

}  // namespace qv::tunnel
