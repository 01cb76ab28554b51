/*
 * Copies a C string into an owned one, giving none for null or for text that is not UTF-8.
 */
#include "qv/vpn_core/host_text.hpp"

#include "qv/base/utf8.hpp"

namespace qv::vpn_core::host {

std::optional<std::string> string(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  if (!base::is_utf8(copy)) return std::nullopt;
  return copy;
}

}  // namespace qv::vpn_core::host
