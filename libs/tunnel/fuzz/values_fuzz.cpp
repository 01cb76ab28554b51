// Reads the texts of a connect answer that the tunnel parses (keys, allowed prefixes,
// endpoints) from arbitrary bytes. Whatever reads must write out and read back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/tunnel/address.hpp"
#include "qv/tunnel/ip_prefix.hpp"
#include "qv/tunnel/key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto key = qv::tunnel::Key::from_base64(text)) {
    auto again = qv::tunnel::Key::from_base64(key->to_base64().view());
    if (!again || !(*again == *key)) std::abort();
  }
  if (auto prefix = qv::tunnel::IpPrefix::from_str(text)) {
    if (prefix->length() > (prefix->address().is_v4() ? 32 : 128)) std::abort();
    auto again = qv::tunnel::IpPrefix::from_str(prefix->to_string());
    if (!again || !(*again == *prefix)) std::abort();
  }
  if (auto address = qv::tunnel::SocketAddress::parse(text)) {
    auto again = qv::tunnel::SocketAddress::parse(address->to_string());
    if (!again || !(*again == *address)) std::abort();
  }
  return 0;
}
