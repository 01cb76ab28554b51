#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qv::desktop_native {

// A NUL-terminated heap copy of `text` for the caller to free with qv_desk_free; NULL for an
// empty text or when memory runs out.
inline char* heap_text(std::string_view text) {
  if (text.empty()) return nullptr;
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace qv::desktop_native
