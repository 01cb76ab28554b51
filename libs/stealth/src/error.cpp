/*
 * Turns a failure into the one line that the user or the log sees, choosing the wording by the
 * variant's current alternative.
 */
#include "qv/stealth/error.hpp"

#include <fmt/format.h>

namespace qv::stealth {

std::string Error::text() const {
  struct Texts {
    std::string operator()(const Connect& e) const {
      return fmt::format("connecting to the Tessline server {}: {}", e.server, e.reason);
    }
    std::string operator()(const Refused& e) const {
      return fmt::format("the Tessline server {} did not accept the connection", e.server);
    }
    std::string operator()(const Timeout& e) const {
      return fmt::format("timed out connecting to the Tessline server {}", e.server);
    }
    std::string operator()(const Local& e) const {
      return fmt::format("the local Tessline socket: {}", e.text);
    }
    std::string operator()(const Certificates& e) const {
      return fmt::format("the certificate settings are invalid: {}", e.text);
    }
    std::string operator()(const Session& e) const {
      return fmt::format("the Tessline connection: {}", e.text);
    }
  };
  // The visitor needs an overload for each alternative, so one added to Value without a text here
  // does not compile.
  return std::visit(Texts{}, value_);
}

}  // namespace qv::stealth
