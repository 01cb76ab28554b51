#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace qv::api::app_auth {

// A prepared app-auth request, reduced to the two texts that its hash covers, in the order
// in which the request holds them. Which texts these are is the sign-in code's choice; they
// may carry secrets, so the debug form shows neither.
class Prepared {
 public:
  Prepared(std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)) {}

  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }

  // Lower-case hexadecimal SHA-256 (64 characters) of the first text, a line feed and the
  // second text.
  std::string request_hash() const;

 private:
  std::string first_;
  std::string second_;
};

}  // namespace qv::api::app_auth

template <>
struct fmt::formatter<qv::api::app_auth::Prepared> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::api::app_auth::Prepared& prepared, FormatContext& context) const {
    (void)prepared;
    return fmt::format_to(context.out(), "Prepared {{ <redacted> }}");
  }
};
