#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string_view>
#include <utility>
#include <variant>

namespace qv::base {

// An error that is one of several alternatives. `Variants` declares the alternatives as nested
// types and names them in `Variant`; an error derives from `VariantError<Variants>` (so that
// `Error::Io` and `Error::Variant` stay its own names), inherits its constructors and writes its
// own `text()`, which fmt prints. Two errors are equal when they hold equal alternatives.
template <class Variants>
class VariantError : public Variants {
 public:
  using Variant = typename Variants::Variant;

  // Made from any of its alternatives.
  template <class V>
  requires std::constructible_from<Variant, V&&> VariantError(V&& variant)
      : variant_(std::forward<V>(variant)) {}

  const Variant& variant() const { return variant_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(variant_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }

  friend bool operator==(const VariantError& a, const VariantError& b) {
    return a.variant_ == b.variant_;
  }

 private:
  Variant variant_;
};

namespace detail {
template <class Variants>
void derives_from_variant_error(const VariantError<Variants>&);
}  // namespace detail

// A VariantError with its display text.
template <class E>
concept variant_error = requires(const E& error) {
  detail::derives_from_variant_error(error);
  { error.text() } -> std::convertible_to<std::string_view>;
};

}  // namespace qv::base

// Prints an error's `text()`.
template <class E>
requires qv::base::variant_error<E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const E& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.text(), context);
  }
};
