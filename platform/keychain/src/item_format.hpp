#pragma once

// The bytes of one item file: the magic "QVKC", the format number 1, then the service,
// account, access group, label and data, each as a 32-bit big-endian length and its bytes.

#include <cstddef>
#include <optional>
#include <span>

#include "qv/base/secure_buffer.hpp"
#include "qv/keychain/keychain.hpp"

namespace qv::keychain {

// No item file is larger than this; a larger file is not an item.
inline constexpr std::size_t kMaxItemBytes = 1 << 20;

base::SecureBuffer encode_item(const Item& item);

// Nothing when the bytes are not exactly one item of this format.
std::optional<Item> decode_item(std::span<const std::uint8_t> bytes);

}  // namespace qv::keychain
