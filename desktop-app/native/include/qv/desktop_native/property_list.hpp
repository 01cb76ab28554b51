#pragma once

// Property lists (XML or binary) through libplist, owned for their lifetime.

#include <plist/plist.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::desktop_native {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

struct ReadPlist {
  Plist root;
  bool binary = false;  // whether the bytes were the binary form
};

// The property list in `bytes`; none when they are neither form.
std::optional<ReadPlist> parse_plist(std::string_view bytes);

// The file's property list; none when it is missing or unreadable.
std::optional<ReadPlist> read_plist(const std::filesystem::path& file);

// The dictionary entry `key` when it is a string.
std::optional<std::string> dictionary_string(plist_t dictionary, const char* key);

// The binary or XML form of `root`.
std::string plist_bytes(plist_t root, bool binary);

}  // namespace qv::desktop_native
