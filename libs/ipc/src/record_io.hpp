#pragma once

// The one reader and writer behind every record of the protocol, driven by each record's
// key table (`Schema`). The same table gives the keys, their order in the written form and
// how each is read, so the two directions cannot drift apart.

#include <array>
#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qv/json/codec.hpp"

namespace qv::ipc::detail {

// Specialised beside each record's reader and writer.
//  - A record, or a variant with keys:
//      static constexpr std::string_view name;  // its name in failure texts
//      template <class Self, class Visit>
//      static void keys(Self& record, Visit&& visit);  // visit(key, field, kHow) in written order
//  - A variant also has `static constexpr std::string_view tag`, its "type"; a variant
//    without keys has nothing else.
//  - A tagged enum (the std::variant itself) has only `name`.
template <class T>
struct Schema;

// How a key is read and written.
struct Required {};          // must be present and not null
struct Defaulted {};         // when missing the field keeps its default; null fails
struct Optional {};          // missing or null reads as absent; absent is written as null
struct Nullable {};          // must be present; null reads as absent; absent is written as null
struct OmittedWhenEmpty {};  // read as Defaulted (an optional as Optional); an empty array
                             // or an absent optional is not written
inline constexpr Required kRequired;
inline constexpr Defaulted kDefaulted;
inline constexpr Optional kOptional;
inline constexpr Nullable kNullable;
inline constexpr OmittedWhenEmpty kOmittedWhenEmpty;

template <class T>
concept HasKeys = requires {
  Schema<T>::name;
};

template <class T>
inline constexpr bool kIsVariant = false;
template <class... Alternatives>
inline constexpr bool kIsVariant<std::variant<Alternatives...>> = true;

// Binds each visited key to a RecordReader; the record must outlive the reader's finish().
class KeyReader {
 public:
  explicit KeyReader(json::RecordReader& reader) : reader_(reader) {}

  template <class T>
  void operator()(std::string_view key, T& field, Required) const {
    reader_.required(key, field);
  }
  template <class T>
  void operator()(std::string_view key, T& field, Defaulted) const {
    reader_.defaulted(key, field);
  }
  template <class T>
  void operator()(std::string_view key, std::optional<T>& field, Optional) const {
    reader_.optional(key, field);
  }
  template <class T>
  void operator()(std::string_view key, std::optional<T>& field, Nullable) const {
    reader_.custom(key, true, [&field](const json::Value& v) -> std::optional<json::Error> {
      if (v.is_null()) {
        field.reset();
        return std::nullopt;
      }
      auto read = json::Codec<T>::read(v);
      if (!read) return std::move(read.error());
      field = std::move(*read);
      return std::nullopt;
    });
  }
  template <class T>
  void operator()(std::string_view key, T& field, OmittedWhenEmpty) const {
    reader_.defaulted(key, field);
  }
  template <class T>
  void operator()(std::string_view key, std::optional<T>& field, OmittedWhenEmpty) const {
    reader_.optional(key, field);
  }

 private:
  json::RecordReader& reader_;
};

// Appends each visited key to a JSON object.
class KeyWriter {
 public:
  explicit KeyWriter(json::Json& object) : object_(object) {}

  template <class T>
  void operator()(std::string_view key, const T& field, Required) const {
    object_[std::string(key)] = json::write(field);
  }
  template <class T>
  void operator()(std::string_view key, const T& field, Defaulted) const {
    object_[std::string(key)] = json::write(field);
  }
  template <class T>
  void operator()(std::string_view key, const std::optional<T>& field, Optional) const {
    object_[std::string(key)] = json::write_optional(field);
  }
  template <class T>
  void operator()(std::string_view key, const std::optional<T>& field, Nullable) const {
    object_[std::string(key)] = json::write_optional(field);
  }
  template <class T>
  void operator()(std::string_view key, const T& field, OmittedWhenEmpty) const {
    if (!field.empty()) object_[std::string(key)] = json::write(field);
  }
  template <class T>
  void operator()(std::string_view key, const std::optional<T>& field, OmittedWhenEmpty) const {
    if (field) object_[std::string(key)] = json::write(*field);
  }

 private:
  json::Json& object_;
};

template <class T>
json::Result<T> read_record(const json::Value& value) {
  auto reader = json::RecordReader::open(value, Schema<T>::name);
  if (!reader) return unexpected(std::move(reader.error()));
  T record{};
  Schema<T>::keys(record, KeyReader(*reader));
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return record;
}

template <class T>
json::Json write_record(const T& record) {
  json::Json object = json::Json::object();
  Schema<T>::keys(record, KeyWriter(object));
  return object;
}

// Reads the body of the variant `Alternative` of the tagged enum `V` from the object that
// also holds "type"; that key is not declared, so the body reader skips it.
template <class V, class Alternative>
json::Result<V> read_alternative(const json::Value& value) {
  if constexpr (HasKeys<Alternative>) {
    auto body = read_record<Alternative>(value);
    if (!body) return unexpected(std::move(body.error()));
    return V(std::in_place_type<Alternative>, std::move(*body));
  } else {
    static_assert(std::is_empty_v<Alternative>, "a variant with keys needs a name");
    return V(std::in_place_type<Alternative>);
  }
}

template <class V, std::size_t... I>
constexpr auto tags_of(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      Schema<std::variant_alternative_t<I, V>>::tag...};
}

template <class V, std::size_t... I>
json::Result<V> read_alternative_at(std::size_t index, const json::Value& value,
                                    std::index_sequence<I...>) {
  using Reader = json::Result<V> (*)(const json::Value&);
  static constexpr std::array<Reader, sizeof...(I)> kReaders = {
      &read_alternative<V, std::variant_alternative_t<I, V>>...};
  return kReaders[index](value);
}

template <class V>
json::Result<V> read_tagged(const json::Value& value) {
  using Indexes = std::make_index_sequence<std::variant_size_v<V>>;
  static constexpr auto kTags = tags_of<V>(Indexes{});
  auto index = json::read_tag(value, Schema<V>::name, kTags);
  if (!index) return unexpected(std::move(index.error()));
  assert(*index < kTags.size());
  return read_alternative_at<V>(*index, value, Indexes{});
}

template <class V>
json::Json write_tagged(const V& value) {
  return std::visit(
      [](const auto& body) {
        using Alternative = std::remove_cvref_t<decltype(body)>;
        json::Json object = json::tagged(Schema<Alternative>::tag);
        if constexpr (HasKeys<Alternative>) Schema<Alternative>::keys(body, KeyWriter(object));
        return object;
      },
      value);
}

template <class T>
json::Result<T> read_form(const json::Value& value) {
  if constexpr (kIsVariant<T>) {
    return read_tagged<T>(value);
  } else {
    return read_record<T>(value);
  }
}

template <class T>
json::Json write_form(const T& record) {
  if constexpr (kIsVariant<T>) {
    return write_tagged(record);
  } else {
    return write_record(record);
  }
}

}  // namespace qv::ipc::detail

// Defines the reader and writer that QV_IPC_DECLARE_JSON_FORM declared, from the type's
// Schema. Use at global scope.
#define QV_IPC_DEFINE_JSON_FORM(Type)                                                    \
  ::qv::json::Result<Type> qv::json::Codec<Type>::read(const ::qv::json::Value& value) { \
    return ::qv::ipc::detail::read_form<Type>(value);                                    \
  }                                                                                      \
  ::qv::json::Json qv::json::Codec<Type>::write(const Type& record) {                    \
    return ::qv::ipc::detail::write_form<Type>(record);                                  \
  }
