/*
 * Turns the bytes of a property list into a dictionary of typed values. Input that does not start
 * with "bplist" is taken as XML and first converted to the binary form by libplist, so one reader
 * decodes both. That reader takes sizes and positions from the trailer, checks them, then descends
 * from the top object, looking up each reference in the offset table and copying what it finds
 * into values that own their storage. The first error ends the whole parse; no partial dictionary
 * is returned.
 */
#include "qv/from_1x/property_list.hpp"

#include <fmt/format.h>
#include <plist/plist.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace qv::from_1x {
namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;
// The top object has depth 0 and depth 256 is still accepted. The limit bounds the recursion
// between object and object_at, and so the stack that a nested list can use.
constexpr int kMaxDepth = 256;
// Objects may be shared; this bounds what a list of shared references can expand to.
constexpr std::size_t kMaxValues = 1 << 20;

// Does no bounds check, so callers must have proved that the range exists. A width above 8 would
// shift the leading bytes out, which is why 16-byte integers are read as two halves. Bytes 01 02
// give 0x0102, or 258.
std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // The cast stops a byte of 0x80 or more from being sign-extended over the bits already
    // gathered.
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Writes one to four bytes by the size of the code point: U+20AC falls in the three-byte range and
// becomes E2 82 AC. Surrogates are not rejected here; utf16_text replaces them before calling.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 big-endian units as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_text(std::string_view bytes, std::size_t at, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    const auto unit = static_cast<char32_t>(big_endian(bytes, at + 2 * i, 2));
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
      const auto low = static_cast<char32_t>(big_endian(bytes, at + 2 * (i + 1), 2));
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // U+1F600. The extra increment skips the low half, which would otherwise be read again as
        // unpaired.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A high surrogate without its partner consumes one unit only, so the unit after it is still
    // decoded on its own.
    append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? U'\uFFFD' : unit);
  }
  return out;
}

// Bytes of the single-byte string form: ASCII, other bytes read as Latin-1.
std::string latin1_text(std::string_view bytes) {
  std::string out;
  // Latin-1 byte values equal their code points, so 0xE9 becomes C3 A9. The cast keeps such bytes
  // from turning into huge values where char is signed.
  for (const char byte : bytes) append_utf8(out, static_cast<unsigned char>(byte));
  return out;
}

// A binary property list ("bplist00": objects, offset table, 32-byte trailer).
class BinaryReader {
 public:
  // Holds a view, not a copy: the bytes must outlive the reader.
  explicit BinaryReader(std::string_view bytes) : bytes_(bytes) {}

  Result<PlistValue, std::string> read() {
    // At least 40 bytes are needed for header and trailer, which makes the trailer subtraction and
    // the fixed reads below stay in range.
    if (bytes_.size() < kMagic.size() + kTrailerSize || !bytes_.starts_with(kMagic)) {
      return fail("too short for a binary property list", 0);
    }
    const std::size_t trailer = bytes_.size() - kTrailerSize;
    offset_size_ = static_cast<unsigned char>(bytes_[trailer + 6]);
    ref_size_ = static_cast<unsigned char>(bytes_[trailer + 7]);
    count_ = big_endian(bytes_, trailer + 8, 8);
    const std::uint64_t top = big_endian(bytes_, trailer + 16, 8);
    table_ = big_endian(bytes_, trailer + 24, 8);
    // Must come before the table check, which divides by the offset size; widths above 8 would not
    // fit the 64-bit reads.
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
      return fail("bad integer sizes in the trailer", trailer);
    }
    // Dividing the space between table and trailer avoids the overflow that multiplying the count
    // by the entry size could cause. It also ties the count to the input size before on_path_ is
    // allocated from it.
    if (table_ < kMagic.size() || table_ > trailer || count_ > (trailer - table_) / offset_size_) {
      return fail("the offset table lies outside the list", trailer);
    }
    if (top >= count_) return fail("the top object is not in the offset table", trailer);
    on_path_.assign(count_, false);
    return object(top, 0);
  }

 private:
  static Result<PlistValue, std::string> fail(std::string_view what, std::uint64_t at) {
    return unexpected(fmt::format("{} (offset {})", what, at));
  }

  // Objects lie between the header and the offset table.
  bool fits(std::uint64_t at, std::uint64_t length) const {
    // Compares by subtraction, since at + length could wrap around for lengths taken from the
    // input.
    return at <= table_ && length <= table_ - at;
  }

  // Callers must pass a ref below count_. The range check on the offset guarantees that object_at
  // can read the marker byte.
  Result<PlistValue, std::string> object(std::uint64_t ref, int depth) {
    const std::uint64_t at = big_endian(bytes_, table_ + ref * offset_size_, offset_size_);
    if (at < kMagic.size() || at >= table_) return fail("object offset out of range", at);
    if (depth > kMaxDepth) return fail("nested too deeply", at);
    if (on_path_[ref]) return fail("an object contains itself", at);
    // Counts visits, not distinct objects: an object referenced three times is decoded, copied and
    // counted three times.
    if (++values_ > kMaxValues) return fail("too many values", at);
    on_path_[ref] = true;
    auto value = object_at(at, depth);
    // Cleared once the object is done, so only ancestors stay marked. Siblings may share an
    // object, while a reference back to an ancestor is refused.
    on_path_[ref] = false;
    return value;
  }

  // The element count after a marker: its low four bits, or the integer that follows.
  Result<std::pair<std::uint64_t, std::uint64_t>, std::string> count_at(std::uint64_t at) {
    // The result pairs the count with the position where the contents start. Marker A3 gives 3 and
    // at + 1; the bytes 5F 10 14 give 20 and at + 3, because the length is itself stored as a
    // one-byte integer.
    const unsigned info = static_cast<unsigned char>(bytes_[at]) & 0x0F;
    if (info != 0x0F) return std::pair{std::uint64_t{info}, at + 1};
    if (!fits(at + 1, 1)) return unexpected(fmt::format("truncated length (offset {})", at));
    const unsigned marker = static_cast<unsigned char>(bytes_[at + 1]);
    if ((marker >> 4) != 0x1 || (marker & 0x0F) > 3) {
      return unexpected(fmt::format("bad length marker (offset {})", at + 1));
    }
    const std::size_t width = std::size_t{1} << (marker & 0x0F);
    if (!fits(at + 2, width)) return unexpected(fmt::format("truncated length (offset {})", at));
    return std::pair{big_endian(bytes_, at + 2, width), at + 2 + width};
  }

  Result<PlistValue, std::string> integer_at(std::uint64_t at, unsigned info) {
    if (info > 4) return fail("bad integer width", at);
    const std::size_t width = std::size_t{1} << info;
    if (!fits(at + 1, width)) return fail("truncated integer", at);
    PlistInteger integer;
    // Widths of 1, 2 and 4 bytes are unsigned, so 10 FF is 255; from 8 bytes on the top bit is a
    // sign.
    if (width < 8) {
      integer.magnitude = big_endian(bytes_, at + 1, width);
    } else if (width == 8) {
      const std::uint64_t raw = big_endian(bytes_, at + 1, 8);
      integer.negative = (raw >> 63) != 0;
      // Negating in unsigned arithmetic also works for the lowest value, whose magnitude 2^63 does
      // not fit a signed 64-bit integer.
      integer.magnitude = integer.negative ? ~raw + 1 : raw;
    } else {
      // 128 bits, two's complement.
      const std::uint64_t high = big_endian(bytes_, at + 1, 8);
      const std::uint64_t low = big_endian(bytes_, at + 9, 8);
      integer.negative = (high >> 63) != 0;
      if (high == 0) {
        integer.magnitude = low;
      } else if (high == ~std::uint64_t{0} && low != 0) {
        integer.magnitude = ~low + 1;
      } else {
        integer.wide = true;
      }
    }
    return PlistValue{integer};
  }

  Result<PlistValue, std::string> object_at(std::uint64_t at, int depth) {
    const unsigned marker = static_cast<unsigned char>(bytes_[at]);
    const unsigned type = marker >> 4;
    const unsigned info = marker & 0x0F;
    switch (type) {
      case 0x0:
        // Other markers of this type leave the switch and end as an unknown marker, as do the
        // breaks in the cases below.
        if (marker == 0x08 || marker == 0x09) return PlistValue{marker == 0x09};
        break;
      case 0x1:
        return integer_at(at, info);
      case 0x2: {
        if (info != 2 && info != 3) break;
        const std::size_t width = std::size_t{1} << info;
        if (!fits(at + 1, width)) return fail("truncated real", at);
        const std::uint64_t raw = big_endian(bytes_, at + 1, width);
        if (width == 4) {
          return PlistValue{
              static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)))};
        }
        return PlistValue{std::bit_cast<double>(raw)};
      }
      case 0x3:
        if (marker != 0x33) break;
        if (!fits(at + 1, 8)) return fail("truncated date", at);
        return PlistValue{PlistDate{std::bit_cast<double>(big_endian(bytes_, at + 1, 8))}};
      case 0x4:
      case 0x5:
      case 0x6: {
        auto count = count_at(at);
        if (!count) return unexpected(count.error());
        const auto [length, start] = *count;
        const std::uint64_t unit = type == 0x6 ? 2 : 1;
        // The division comes first because length * unit could wrap: a length of 2^63 with
        // two-byte units would become 0 and pass the second test.
        if (length > table_ / unit || !fits(start, length * unit)) {
          return fail("truncated data or text", at);
        }
        const auto raw = bytes_.substr(start, length * unit);
        if (type == 0x4) return PlistValue{PlistData{std::string(raw)}};
        if (type == 0x5) return PlistValue{latin1_text(raw)};
        return PlistValue{utf16_text(bytes_, start, length)};
      }
      case 0x8: {
        // The low bits hold the width less one, so 80 05 is the uid 5.
        const std::size_t width = info + 1;
        if (width > 8 || !fits(at + 1, width)) return fail("bad uid", at);
        return PlistValue{PlistUid{big_endian(bytes_, at + 1, width)}};
      }
      case 0xA:
      case 0xD: {
        auto count = count_at(at);
        if (!count) return unexpected(count.error());
        const auto [length, start] = *count;
        const std::uint64_t refs = type == 0xD ? 2 : 1;
        if (length > table_ / (refs * ref_size_) || !fits(start, length * refs * ref_size_)) {
          return fail("truncated container", at);
        }
        // The object the index-th reference names.
        auto element = [&](std::uint64_t index) -> Result<PlistValue, std::string> {
          const std::uint64_t ref = big_endian(bytes_, start + index * ref_size_, ref_size_);
          // Keeps object's precondition, as the reference comes straight from the input.
          if (ref >= count_) return fail("bad object reference", at);
          return object(ref, depth + 1);
        };
        if (type == 0xA) {
          PlistArray items;
          for (std::uint64_t i = 0; i < length; ++i) {
            auto item = element(i);
            if (!item) return unexpected(item.error());
            items.push_back(std::move(*item));
          }
          return PlistValue{std::move(items)};
        }
        PlistDictionary entries;
        for (std::uint64_t i = 0; i < length; ++i) {
          auto key = element(i);
          if (!key) return unexpected(key.error());
          auto* text = std::get_if<std::string>(&key->value);
          if (text == nullptr) return fail("a dictionary key is not a string", at);
          // All key references come first, then all value references: with three entries, key 1
          // belongs to reference 4. This is why the size check above counts two references per
          // entry.
          auto value = element(length + i);
          if (!value) return unexpected(value.error());
          // Repeated keys are all kept in stored order; find then returns the first.
          entries.emplace_back(std::move(*text), std::move(*value));
        }
        return PlistValue{std::move(entries)};
      }
      default:
        break;
    }
    return fail(fmt::format("unknown object marker 0x{:02x}", marker), at);
  }

  std::string_view bytes_;
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t table_ = 0;
  std::vector<bool> on_path_;
  std::size_t values_ = 0;
};

// An XML list in binary form. libplist reads the XML; its integers keep their sign and width
// only in the binary form it writes, which is why the binary reader reads them.
Result<std::string, std::string> xml_as_binary(std::string_view bytes) {
  // libplist takes the length as 32 bits, so a larger input would be cut short by the cast.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return unexpected("too large");
  plist_t root = nullptr;
  plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return unexpected("neither a binary nor a readable XML property list");
  // Frees the libplist tree on every return from here on.
  std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
  char* binary = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &binary, &length);
  if (binary == nullptr) return unexpected("the XML property list cannot be converted");
  // The buffer belongs to the caller of plist_to_bin, so its bytes are copied before it is freed.
  std::string copy(binary, length);
  std::free(binary);
  return copy;
}

}  // namespace

// Values of different kinds are unequal, even when they look alike: the integer 1 is not the
// boolean true.
bool operator==(const PlistValue& a, const PlistValue& b) {
  return a.value == b.value;
}

// A linear search. The pointer refers into the dictionary and holds only while that is neither
// changed nor destroyed.
const PlistValue* find(const PlistDictionary& dictionary, std::string_view key) {
  for (const auto& [name, value] : dictionary) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string DefaultsError::text() const {
  if (kind == Kind::NotDictionary) return "the property list is not a dictionary";
  return fmt::format("not a property list: {}", reason);
}

Result<PlistDictionary, DefaultsError> parse_defaults(std::string_view bytes) {
  std::string converted;
  // The test leaves out the version digits, so a binary list of another version is refused by the
  // reader and not tried as XML.
  if (!bytes.starts_with("bplist")) {
    auto binary = xml_as_binary(bytes);
    if (!binary) return unexpected(DefaultsError{DefaultsError::Kind::NotPlist, binary.error()});
    converted = std::move(*binary);
    // The view now points into converted, which is declared outside this block so that it lives
    // until the read is over.
    bytes = converted;
  }
  auto value = BinaryReader(bytes).read();
  if (!value) return unexpected(DefaultsError{DefaultsError::Kind::NotPlist, value.error()});
  auto* dictionary = std::get_if<PlistDictionary>(&value->value);
  if (dictionary == nullptr)
    return unexpected(DefaultsError{DefaultsError::Kind::NotDictionary, {}});
  return std::move(*dictionary);
}

}  // namespace qv::from_1x
