#include "qv/tunnel/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace qv::tunnel {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void SecretText::append(std::string_view text) {
  if (text.empty()) return;
  if (chars_.empty()) chars_.push_back('\0');
  // Grow through reserve so that the old block goes back through the wiping allocator in one
  // step, with room to spare for the next appends.
  const std::size_t needed = chars_.size() + text.size();
  if (needed > chars_.capacity()) chars_.reserve(std::max(needed, 2 * chars_.capacity()));
  chars_.insert(chars_.end() - 1, text.begin(), text.end());
}

}  // namespace qv::tunnel
