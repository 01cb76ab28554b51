// Reads a ClientMessage from arbitrary bytes; whatever reads must be written and read back
// as an equal message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv/ipc/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = qv::json::from_text<qv::ipc::ClientMessage>(text);
  if (!message) return 0;

  const std::string written = qv::json::to_compact(*message);
  if (written.find('\n') != std::string::npos) std::abort();
  auto again = qv::json::from_text<qv::ipc::ClientMessage>(written);
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
