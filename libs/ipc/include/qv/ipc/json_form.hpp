#pragma once

// What every record of the protocol shares: the bare-string enums and the declaration of
// a record's JSON reader and writer.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qv/json/codec.hpp"

namespace qv::ipc {

// Specialise for an enum whose values carry no data and travel as bare strings:
//   static constexpr std::string_view record = "enum X";   // its name in failure texts
//   static constexpr std::array<std::string_view, N> values = {...};  // in enumerator order
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::record;
  EnumNames<E>::values;
};

// The value's string, as it travels.
template <NamedEnum E>
constexpr std::string_view to_string(E value) {
  return EnumNames<E>::values[static_cast<std::size_t>(value)];
}

// The value whose string equals `text` exactly, case included.
template <NamedEnum E>
constexpr std::optional<E> from_string(std::string_view text) {
  const auto& values = EnumNames<E>::values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace qv::ipc

namespace qv::json {

template <ipc::NamedEnum E>
struct Codec<E> {
  static Result<E> read(const Value& value) {
    auto index = read_name(value, ipc::EnumNames<E>::record, ipc::EnumNames<E>::values);
    if (!index) return unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
  static Json write(E value) { return std::string(ipc::to_string(value)); }
};

}  // namespace qv::json

// Declares the reader and writer of a record or tagged enum of the protocol; each is
// defined beside the record's key table in src/. Use at global scope.
#define QV_IPC_DECLARE_JSON_FORM(Type)                                    \
  template <>                                                             \
  struct qv::json::Codec<Type> {                                          \
    static ::qv::json::Result<Type> read(const ::qv::json::Value& value); \
    static ::qv::json::Json write(const Type& record);                    \
  }
