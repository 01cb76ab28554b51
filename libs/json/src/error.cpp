/*
 * Builds a failure's display text; one without a position shows its bare message.
 */
#include "qv/json/error.hpp"

#include <fmt/format.h>

namespace qv::json {

std::string Error::text() const {
  if (!at_) return message_;
  return fmt::format("{} at line {} column {}", message_, at_->line, at_->column);
}

}  // namespace qv::json
