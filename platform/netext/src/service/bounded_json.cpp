/*
 * Checks JSON text for depth and repeated keys in a first pass that builds nothing, then parses it
 * again into a document. The checker follows the parser's events, and its first refusal ends the
 * pass and becomes the caller's error. Wiping a document's texts is a separate step left to the
 * caller.
 */
#include "bounded_json.hpp"

#include <fmt/core.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "qv/base/secure_buffer.hpp"

namespace qv::netext {
namespace {

using nlohmann::json;

// Longest part of a repeated key quoted in the refusal.
constexpr std::size_t kQuotedKey = 64;

// Walks the text without building a document; stops at the first broken rule.
class Checker final : public nlohmann::json_sax<json> {
 public:
  const std::string& error() const { return error_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    // One key set per open object, so the same key may occur in different objects. Arrays add
    // none, which leaves back() as the innermost open object's set.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    if (keys_.back().insert(key).second) return true;
    error_ = fmt::format("the key \"{}\" is repeated", key.substr(0, kQuotedKey));
    return false;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override {
    error_ = kNotJson;
    return false;
  }

 private:
  bool enter() {
    // Objects and arrays count alike: 64 nested arrays pass, and the opening of the 65th is
    // refused.
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
    return false;
  }

  std::size_t depth_ = 0;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string error_;
};

}  // namespace

Result<json, std::string> parse_bounded_json(std::string_view text) {
  Checker checker;
  if (!json::sax_parse(text, &checker)) {
    return unexpected(checker.error().empty() ? std::string(kNotJson) : checker.error());
  }
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return unexpected(std::string(kNotJson));
  return document;
}

void wipe_texts(json& document) {
  if (document.is_string()) {
    // Taken by reference, since wiping a copy would leave the document's own bytes in place.
    auto& text = document.get_ref<std::string&>();
    base::wipe(text.data(), text.size());
    return;
  }
  if (!document.is_structured()) return;
  // Recurses once per level, so the depth limit of parse_bounded_json also bounds the stack used
  // here for documents it returned.
  for (auto& member : document) wipe_texts(member);
}

}  // namespace qv::netext
