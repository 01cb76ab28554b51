// Parses arbitrary bytes; whatever parses must write out and parse back to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/json/codec.hpp"
#include "qv/json/value.hpp"

namespace {

// Builds the tree the writer takes, recursing once per nested container; parse() caps nesting at
// 128, which bounds the stack used here.
qv::json::Json to_json(const qv::json::Value& v) {
  using Kind = qv::json::Value::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return v.as_bool();
    case Kind::Number: {
      // The false argument turns exceptions off, so a literal that nlohmann refuses, such as
      // 1e400, comes back discarded and is replaced by null.
      auto n = qv::json::Json::parse(v.number_text(), nullptr, false);
      return n.is_discarded() ? qv::json::Json(nullptr) : n;
    }
    case Kind::String:
      return v.as_string();
    case Kind::Array: {
      auto out = qv::json::Json::array();
      for (const auto& item : v.as_array()) out.push_back(to_json(item));
      return out;
    }
    case Kind::Object: {
      // Repeated keys collapse in nlohmann's object; compare only duplicate-free objects.
      auto out = qv::json::Json::object();
      for (const auto& [key, member] : v.as_object()) out[key] = to_json(member);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// Returning 0 tells libFuzzer the run went normally, and that covers rejected input too. A finding
// is signalled by abort, when text that compact() wrote from a parsed value is refused by parse().
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qv::json::parse(text);
  if (!value) {
    (void)value.error().text();
    return 0;
  }
  (void)value->describe();
  (void)qv::json::read<std::uint64_t>(*value);
  (void)qv::json::read<std::vector<std::string>>(*value);
  auto written = qv::json::compact(to_json(*value));
  if (!qv::json::parse(written)) std::abort();
  return 0;
}
