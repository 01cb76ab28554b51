#pragma once

// Property-list values as the 1.x generation's defaults domain holds them, and the reader of
// an exported domain (binary or XML form).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::from_1x {

struct PlistValue;
struct PlistEntry;
using PlistArray = std::vector<PlistValue>;
// Keys in the order the list holds them; lookups take the first equal key.
using PlistDictionary = std::vector<PlistEntry>;

// An integer of up to 128 bits: its sign and magnitude; `wide` when the magnitude does not
// fit in 64 bits (then `magnitude` is meaningless).
struct PlistInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool wide = false;
  friend bool operator==(const PlistInteger&, const PlistInteger&) = default;
};

// Seconds since 2001-01-01 00:00 UTC.
struct PlistDate {
  double seconds = 0;
  friend bool operator==(const PlistDate&, const PlistDate&) = default;
};

struct PlistData {
  std::string bytes;
  friend bool operator==(const PlistData&, const PlistData&) = default;
};

struct PlistUid {
  std::uint64_t value = 0;
  friend bool operator==(const PlistUid&, const PlistUid&) = default;
};

struct PlistValue {
  std::variant<PlistArray, PlistDictionary, bool, PlistData, PlistDate, double, PlistInteger,
               std::string, PlistUid>
      value;
  friend bool operator==(const PlistValue&, const PlistValue&);
};

struct PlistEntry {
  std::string key;
  PlistValue value;
  friend bool operator==(const PlistEntry&, const PlistEntry&) = default;
};

// The first value under `key`, or null.
const PlistValue* find(const PlistDictionary& dictionary, std::string_view key);

struct DefaultsError {
  enum class Kind { NotPlist, NotDictionary };
  Kind kind = Kind::NotPlist;
  // The property-list reader's message for NotPlist, ending with "(offset N)" when the
  // failure has a place in the bytes.
  std::string reason;

  // "not a property list: {reason}" or "the property list is not a dictionary".
  std::string text() const;
  friend bool operator==(const DefaultsError&, const DefaultsError&) = default;
};

// The dictionary of an exported defaults domain: a binary ("bplist00") or XML property list
// whose top-level value is a dictionary.
Result<PlistDictionary, DefaultsError> parse_defaults(std::string_view bytes);

}  // namespace qv::from_1x
