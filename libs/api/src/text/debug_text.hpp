#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::api {

// Builds the diagnostic text of a record: Name { field: value, .. }. Text values are
// quoted and escaped; optional ones read Some(..) or None.
class DebugText {
 public:
  explicit DebugText(std::string_view name);

  DebugText& text(std::string_view name, std::string_view value);
  DebugText& optional_text(std::string_view name, const std::optional<std::string>& value);
  // `value` is written as it is (a number, a nested record, a list).
  DebugText& raw(std::string_view name, std::string_view value);

  // Closes with the mark that further fields exist and are not shown.
  std::string finish_non_exhaustive();
  std::string finish();

 private:
  std::string out_;
  bool first_ = true;
};

// "[a, b]" of the items' texts.
template <class Range, class Text>
std::string debug_list(const Range& items, Text text_of) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += text_of(item);
  }
  return out + "]";
}

}  // namespace qv::api
