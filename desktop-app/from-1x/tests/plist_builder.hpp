#pragma once

// Small binary property lists built object by object, for the reader's tests.

#include <cstdint>
#include <string>
#include <vector>

namespace qv::from_1x::testing {

// A "bplist00" list of the encoded `objects` (references and offsets one byte wide), whose
// top object is the first.
inline std::string binary_list(const std::vector<std::string>& objects) {
  std::string list = "bplist00";
  std::vector<std::uint8_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(static_cast<std::uint8_t>(list.size()));
    list += object;
  }
  const auto table = list.size();
  for (const auto offset : offsets) list += static_cast<char>(offset);
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(objects.size());
  trailer[31] = static_cast<char>(table);
  return list + trailer;
}

// A one-entry dictionary list: key "n" (object 1) and the encoded value (object 2).
inline std::string one_entry_list(const std::string& value) {
  return binary_list({std::string("\xD1\x01\x02", 3), "\x51n", value});
}

}  // namespace qv::from_1x::testing
