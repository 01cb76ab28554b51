#pragma once

// Table-driven checks of the records' JSON forms. A case reads its input as one record
// type and writes it back compact; a failure shows as "error: " followed by the failure's
// full text, position included.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "qv/json/codec.hpp"

namespace qv::ipc::testing {

// The expected output of a case whose input is written back byte for byte.
inline constexpr std::string_view kSame = "<same>";

// Reads `text` as T and writes it back compact. A record that reads must also read back
// from what was written, equal to itself.
template <class T>
std::string rewrite(std::string_view text) {
  auto record = json::from_text<T>(text);
  if (!record) return "error: " + record.error().text();
  std::string written = json::to_compact(*record);
  auto again = json::from_text<T>(written);
  if (!again) return "error: the written form does not read: " + again.error().text();
  if (!(*again == *record)) return "error: the written form reads as another record";
  return written;
}

struct Case {
  using Rewrite = std::string (*)(std::string_view);
  Case(Rewrite rewrite, std::string_view input, std::string_view expected)
      : rewrite(rewrite), input(input), expected(expected) {}

  Rewrite rewrite;
  std::string_view input;
  std::string expected;  // the written form, kSame, or "error: ..."
};

inline void check(std::span<const Case> cases) {
  for (const auto& c : cases) {
    const std::string_view expected = c.expected == kSame ? c.input : c.expected;
    EXPECT_EQ(c.rewrite(c.input), expected) << "input: " << c.input;
  }
}

}  // namespace qv::ipc::testing
