/*
 * Maps an operation's numeric answer to its value or a typed error, and an error to its text.
 */
#include "qv/native_vpn/native_error.hpp"

namespace qv::native_vpn {

std::string NativeError::text() const {
  if (denied()) return "the VPN permission was not given";
  if (no_configuration()) return "no VPN configuration yet";
  // Reached only for a Failed value; std::get would throw for the other two.
  return std::get<Failed>(value_).text;
}

Result<std::string, NativeError> completion_result(std::int32_t code,
                                                   std::optional<std::string> message) {
  switch (code) {
    case 0:
      return message ? std::move(*message) : std::string();
    case 2:
      return unexpected(NativeError(NativeError::Denied{}));
    case 3:
      return unexpected(NativeError(NativeError::NoConfiguration{}));
    // Code 1 and an unknown code such as 7 both end here.
    default:
      return unexpected(NativeError(NativeError::Failed{message ? std::move(*message) : "fail"}));
  }
}

}  // namespace qv::native_vpn
