#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv/vpn/error.hpp"
#include "qv/vpn/policy.hpp"

namespace qv::vpn {

// The result of one failed phase as the connector reports it: the error and, when the
// phase tried anything, summaries of its WireGuard part and of its other transports' part.
struct Failure {
  Error error;
  std::optional<std::string> wireguard;
  std::optional<std::string> others;

  // `AllFailed` with both texts when both are present (unless the error is `Cancelled`);
  // otherwise the error itself.
  Error into_error() &&;
};

// Collects the failures of the phases of an automatic run into the run's final error.
// Owned by the connection attempt; not thread-safe.
class AutomaticFailures {
 public:
  // Records the failure of `phase`. Gives nothing when the run goes on with its next phase,
  // or the error that ends the run: a fatal error (the collection stays as it was), or a
  // failure that tried nothing and is not one an automatic run skips (`RequiresV2`,
  // `NoEndpoint`, `NoStealth`); that one ends the run through `finish`.
  std::optional<Error> phase_failed(const TransportPolicy& phase, Failure failure);

  // The final error of a run whose phases are all used up: `AllFailed` when a WireGuard
  // text and other texts were collected, else the last error kept (`NoEndpoint` when none).
  // Takes the collection, leaving this one empty.
  Error finish();

 private:
  std::optional<Error> error_;
  std::vector<std::string> failures_;
  std::optional<std::string> wireguard_;
};

}  // namespace qv::vpn
