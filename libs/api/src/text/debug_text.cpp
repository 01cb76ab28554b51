/*
 * Builds the text of a record in one buffer. The constructor writes the name, the field methods
 * all end in raw, and one finish call closes the record and moves the buffer out, so the object is
 * spent afterwards.
 */
#include "text/debug_text.hpp"

#include <fmt/format.h>

namespace qv::api {

DebugText::DebugText(std::string_view name) : out_(name) {}

DebugText& DebugText::text(std::string_view name, std::string_view value) {
  return raw(name, fmt::format("{:?}", value));
}

DebugText& DebugText::optional_text(std::string_view name,
                                    const std::optional<std::string>& value) {
  return raw(name, value ? fmt::format("Some({:?})", *value) : std::string("None"));
}

DebugText& DebugText::raw(std::string_view name, std::string_view value) {
  // The brace waits for the first field, so finish() leaves a record without fields as its bare
  // name.
  out_ += first_ ? " { " : ", ";
  first_ = false;
  out_ += name;
  out_ += ": ";
  out_ += value;
  return *this;
}

std::string DebugText::finish_non_exhaustive() {
  out_ += first_ ? " { .. }" : ", .. }";
  return std::move(out_);
}

std::string DebugText::finish() {
  if (!first_) out_ += " }";
  return std::move(out_);
}

}  // namespace qv::api
