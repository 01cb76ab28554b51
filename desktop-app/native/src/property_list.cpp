/*
 * Puts libplist's C calls behind owned trees and std::string copies, so that callers free nothing
 * themselves. Reading goes from file to bytes to tree, and plist_bytes turns a tree back into
 * bytes.
 */
#include "qv/desktop_native/property_list.hpp"

#include <cstdlib>
#include <limits>

#include "files.hpp"

namespace qv::desktop_native {

std::optional<ReadPlist> parse_plist(std::string_view bytes) {
  // libplist takes a 32-bit length, so a larger size would be cut short by the cast below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const auto length = static_cast<std::uint32_t>(bytes.size());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), length, &root);
  if (root == nullptr) return std::nullopt;
  // Plist takes over the root, and the flag lets a later rewrite keep the file's form.
  return ReadPlist{Plist(root), plist_is_binary(bytes.data(), length) != 0};
}

std::optional<ReadPlist> read_plist(const std::filesystem::path& file) {
  const auto bytes = read_file(file);
  if (!bytes) return std::nullopt;
  return parse_plist(*bytes);
}

std::optional<std::string> dictionary_string(plist_t dictionary, const char* key) {
  if (plist_get_node_type(dictionary) != PLIST_DICT) return std::nullopt;
  plist_t value = plist_dict_get_item(dictionary, key);
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  // `value` still belongs to the dictionary, but this text is a new allocation that has to be
  // freed.
  plist_get_string_val(value, &text);
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  std::free(text);
  return copy;
}

std::string plist_bytes(plist_t root, bool binary) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  if (binary) {
    plist_to_bin(root, &bytes, &length);
  } else {
    plist_to_xml(root, &bytes, &length);
  }
  // Copied by length, as binary output can hold zero bytes; a failed conversion gives an empty
  // string.
  std::string copy = bytes ? std::string(bytes, length) : std::string();
  std::free(bytes);
  return copy;
}

}  // namespace qv::desktop_native
