/*
 * Reads and edits one property list per domain in the configuration folder, behind two C
 * functions. Both turn the domain name into a path with domain_file; reading then re-encodes the
 * whole dictionary as binary into a malloc buffer that the caller owns, while removal loads, edits
 * and rewrites the file. Nothing is cached, so a call works on the file as it is on disk.
 */
#include "defaults.hpp"

#include <cstdlib>
#include <cstring>

#include "qv/desktop_native/bundle.hpp"
#include "files.hpp"
#include "qv/desktop_native/property_list.hpp"
#include "qv/desktop_native/native.h"
#include "qv/desktop_native/native.hpp"

namespace qv::desktop_native {

std::optional<std::filesystem::path> domain_file(std::string_view domain) {
  if (domain.empty() || domain.find('/') != std::string_view::npos) return std::nullopt;
  auto config = config_home();
  if (!config) return std::nullopt;
  return *config / (std::string(domain) + ".plist");
}

std::optional<std::string> domain_bytes(const std::filesystem::path& file) {
  const auto read = read_plist(file);
  if (!read || plist_get_node_type(read->root.get()) != PLIST_DICT ||
      plist_dict_get_size(read->root.get()) == 0) {
    return std::nullopt;
  }
  return plist_bytes(read->root.get(), true);
}

bool remove_domain_key(const std::filesystem::path& file, const char* key) {
  auto read = read_plist(file);
  // Having nothing to remove counts as success, so removing the same key twice gives true both
  // times.
  if (!read || plist_get_node_type(read->root.get()) != PLIST_DICT ||
      plist_dict_get_item(read->root.get(), key) == nullptr) {
    return true;
  }
  plist_dict_remove_item(read->root.get(), key);
  return write_file_atomically(file, plist_bytes(read->root.get(), read->binary), 0600).has_value();
}

std::optional<std::string> own_defaults_domain() {
  if (const auto& bundle = main_bundle()) return bundle->identifier;
  const auto executable = running_executable();
  // Outside a bundle the executable's file name serves as the domain: /usr/bin/tool gives "tool".
  if (!executable) return std::nullopt;
  return executable->filename().string();
}

}  // namespace qv::desktop_native

extern "C" uint8_t* qv_desk_defaults_plist(const char* domain, size_t* length) {
  // Zeroed before the other checks, so a null result comes with length 0 whenever `length` is
  // given.
  if (length != nullptr) *length = 0;
  if (domain == nullptr || length == nullptr) return nullptr;
  const auto file = qv::desktop_native::domain_file(domain);
  if (!file) return nullptr;
  const auto bytes = qv::desktop_native::domain_bytes(*file);
  if (!bytes || bytes->empty()) return nullptr;
  auto* copy = static_cast<uint8_t*>(std::malloc(bytes->size()));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, bytes->data(), bytes->size());
  *length = bytes->size();
  return copy;
}

extern "C" bool qv_desk_defaults_remove(const char* suite, const char* key) {
  if (key == nullptr) return false;
  // A null suite means the app's own domain; an empty one is passed on and refused by domain_file.
  const auto domain = suite != nullptr ? std::optional<std::string>(suite)
                                       : qv::desktop_native::own_defaults_domain();
  if (!domain) return false;
  const auto file = qv::desktop_native::domain_file(*domain);
  return file && qv::desktop_native::remove_domain_key(*file, key);
}
