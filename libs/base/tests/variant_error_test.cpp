/*
 * Builds a small error type from two alternatives and checks what the VariantError base gives it:
 * conversion, access to the alternative held, formatting and equality. The static assertions
 * settle at compile time which types convert to the error; the tests then look at values. The
 * error supplies only its text(), and formatting is expected to print exactly that.
 */
#include "qv/base/variant_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

namespace qv::base {
namespace {

struct SampleVariants {
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  using Variant = std::variant<Refused, Closed>;
};

class SampleError : public VariantError<SampleVariants> {
 public:
  using VariantError::VariantError;

  std::string text() const {
    // With two alternatives, a null result here leaves only Closed, so a third one would need its
    // own branch.
    if (const auto* refused = get_if<Refused>()) return "refused: " + refused->reason;
    return "closed";
  }
};

// Implicit conversion lets an alternative be used directly where the error is expected, as the
// case table below does.
static_assert(std::is_convertible_v<SampleError::Refused, SampleError>);
static_assert(std::is_convertible_v<const SampleError::Closed&, SampleError>);
static_assert(!std::is_constructible_v<SampleError, int>);
static_assert(!std::is_default_constructible_v<SampleError>);
static_assert(variant_error<SampleError>);
static_assert(!variant_error<SampleVariants::Refused>);

TEST(VariantErrorTest, HoldsOneAlternativeAndPrintsItsText) {
  struct Case {
    SampleError error;
    bool refused;
    const char* text;
  };
  const Case cases[] = {
      {SampleError::Refused{"busy"}, true, "refused: busy"},
      {SampleError::Refused{""}, true, "refused: "},
      {SampleError::Closed{}, false, "closed"},
  };
  for (const auto& [error, refused, text] : cases) {
    EXPECT_EQ(error.is<SampleError::Refused>(), refused) << text;
    EXPECT_EQ(error.is<SampleError::Closed>(), !refused) << text;
    EXPECT_EQ(error.get_if<SampleError::Refused>() != nullptr, refused) << text;
    EXPECT_EQ(error.get_if<SampleError::Closed>() != nullptr, !refused) << text;
    // The index follows the order in `Variant`: Refused is 0 and Closed is 1.
    EXPECT_EQ(error.variant().index(), refused ? 0u : 1u) << text;
    EXPECT_EQ(fmt::format("{}", error), text);
  }
  // Width and alignment apply to the text as a whole: "closed" has six characters, so a width of
  // eight puts two blanks before it.
  EXPECT_EQ(fmt::format("[{:>8}]", SampleError(SampleError::Closed{})), "[  closed]");
  EXPECT_EQ(SampleError(SampleError::Refused{"busy"}).get_if<SampleError::Refused>()->reason,
            "busy");
}

TEST(VariantErrorTest, EqualWhenTheAlternativesAreEqual) {
  const SampleError busy = SampleError::Refused{"busy"};
  EXPECT_EQ(busy, SampleError(SampleError::Refused{"busy"}));
  EXPECT_NE(busy, SampleError(SampleError::Refused{"full"}));
  EXPECT_NE(busy, SampleError(SampleError::Closed{}));
  EXPECT_EQ(SampleError(SampleError::Closed{}), SampleError(SampleError::Closed{}));
  // Here the right side is a bare alternative, compared without being wrapped in a SampleError
  // first.
  EXPECT_TRUE(busy == SampleError::Refused{"busy"});
}

}  // namespace
}  // namespace qv::base
