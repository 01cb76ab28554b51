// Reads the VPN configuration from arbitrary JSON. Whatever reads must write out, and read
// back from its stored text, equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "qv/netext/configuration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  auto configuration = qv::netext::configuration_from_json(json);
  if (!configuration) return 0;

  const auto written = qv::netext::configuration_to_json(*configuration);
  const auto stored = nlohmann::json::parse(
      written.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), nullptr, false);
  auto again = qv::netext::configuration_from_json(stored);
  if (!again) std::abort();
  // Texts that are not UTF-8 are stored with replacements; compare only the rest.
  if (stored == written && !(*again == *configuration)) std::abort();
  return 0;
}
