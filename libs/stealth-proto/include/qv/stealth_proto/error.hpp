#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::stealth_proto {

// The failure of the Tessline wire library: a kind and a fixed lower-case noun that names what
// was wrong ("frame mask", "datagram", ...). Nouns are string literals, never outside input,
// so an error never quotes what it refused.
struct Error {
  enum class Kind {
    Malformed,  // "malformed {}"
    TooLong,    // "{} is too long"
  };
  Kind kind;
  std::string_view noun;

  // The display form.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

inline Error malformed(std::string_view noun) {
  return Error{Error::Kind::Malformed, noun};
}
inline Error too_long(std::string_view noun) {
  return Error{Error::Kind::TooLong, noun};
}

template <class T>
using Result = qv::Result<T, Error>;

}  // namespace qv::stealth_proto

template <>
struct fmt::formatter<qv::stealth_proto::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::stealth_proto::Error& error, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(error.text(), context);
  }
};
