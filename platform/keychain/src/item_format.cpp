/*
 * Turns an item into bytes and back: a fixed mark, then service, account, access group, label and
 * data, each behind its length. The fields carry no names, so encode_item and decode_item must
 * keep the same order.
 */
#include "item_format.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace qv::keychain {
namespace {

constexpr std::array<std::uint8_t, 5> kMagic{'Q', 'V', 'K', 'C', 1};

// The length is four bytes, highest first: a field of 300 bytes starts with 0, 0, 1, 44. The size
// must fit in 32 bits.
void append_field(base::SecureBuffer& out, std::span<const std::uint8_t> field) {
  const auto size = static_cast<std::uint32_t>(field.size());
  const std::array<std::uint8_t, 4> length{
      static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
      static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  out.append(length);
  out.append(field);
}

// Only a view, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads length-prefixed fields off the front of the bytes.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  std::optional<std::span<const std::uint8_t>> next() {
    if (rest_.size() < 4) return std::nullopt;
    const std::size_t size = (std::size_t{rest_[0]} << 24) | (std::size_t{rest_[1]} << 16) |
                             (std::size_t{rest_[2]} << 8) | std::size_t{rest_[3]};
    rest_ = rest_.subspan(4);
    // Compares with what is left before taking anything, so a false length cannot reach past the
    // end.
    if (size > rest_.size()) return std::nullopt;
    auto field = rest_.first(size);
    rest_ = rest_.subspan(size);
    return field;
  }

  std::optional<std::string> next_text() {
    auto field = next();
    if (!field) return std::nullopt;
    return std::string(field->begin(), field->end());
  }

  bool done() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace

base::SecureBuffer encode_item(const Item& item) {
  base::SecureBuffer out;
  out.append(kMagic);
  append_field(out, bytes_of(item.key.service));
  append_field(out, bytes_of(item.key.account));
  append_field(out, bytes_of(item.key.access_group));
  append_field(out, bytes_of(item.label));
  append_field(out, item.data.span());
  return out;
}

std::optional<Item> decode_item(std::span<const std::uint8_t> bytes) {
  // The lower bound also lets the comparison below read the whole mark.
  if (bytes.size() > kMaxItemBytes || bytes.size() < kMagic.size()) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return std::nullopt;
  FieldReader reader(bytes.subspan(kMagic.size()));
  auto service = reader.next_text();
  auto account = reader.next_text();
  auto access_group = reader.next_text();
  auto label = reader.next_text();
  auto data = reader.next();
  // Missing fields are checked together here, as a reader that has failed can still be called.
  // Bytes left after the fifth field make the item invalid too.
  if (!service || !account || !access_group || !label || !data || !reader.done()) {
    return std::nullopt;
  }
  Item item{.key = {std::move(*service), std::move(*account), std::move(*access_group)},
            .label = std::move(*label),
            .data = base::SecureBuffer(*data)};
  return item;
}

}  // namespace qv::keychain
