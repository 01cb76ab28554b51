/*
 * Collects what went wrong in the phases of automatic mode and folds it into one error.
 * phase_failed() either gives an error, which ends the attempt, or nothing, which lets the next
 * phase run; finish() makes the final error once the phases are used up.
 */
#include "qv/vpn/failures.hpp"

#include <fmt/format.h>

#include <utility>

namespace qv::vpn {
namespace {

// A phase that had nothing to try: automatic mode moves on without a trace.
bool skipped_silently(const Error& error) {
  return error.is<Error::RequiresV2>() || error.is<Error::NoEndpoint>() ||
         error.is<Error::NoStealth>();
}

}  // namespace

Error Failure::into_error() && {
  // Without both texts the plain error says enough. A cancellation stays itself so that it remains
  // fatal.
  if (wireguard && others && !error.is<Error::Cancelled>()) {
    return Error::AllFailed{std::move(*wireguard), std::move(*others)};
  }
  return std::move(error);
}

std::optional<Error> AutomaticFailures::phase_failed(const TransportPolicy& phase,
                                                     Failure failure) {
  if (failure.error.is_fatal()) return std::move(failure.error);
  // A failure without either text is no transport's own: it is skipped or ends the attempt at
  // once.
  if (!failure.wireguard && !failure.others) {
    if (skipped_silently(failure.error)) return std::nullopt;
    error_ = std::move(failure.error);
    return finish();
  }
  if (failure.wireguard) wireguard_ = std::move(failure.wireguard);
  if (failure.others) {
    failures_.push_back(fmt::format("{}: {}", phase.display_name(), *failure.others));
  }
  error_ = std::move(failure.error);
  return std::nullopt;
}

Error AutomaticFailures::finish() {
  // Swapping in a fresh object leaves no old failures behind for a later attempt.
  AutomaticFailures taken = std::exchange(*this, AutomaticFailures{});
  std::optional<std::string> others;
  if (!taken.failures_.empty()) others = fmt::format("{}", fmt::join(taken.failures_, "; "));
  // No error is stored when every phase was skipped, so NoEndpoint is reported.
  Error error = taken.error_ ? std::move(*taken.error_) : Error(Error::NoEndpoint{});
  return Failure{std::move(error), std::move(taken.wireguard_), std::move(others)}.into_error();
}

}  // namespace qv::vpn
