#pragma once

// Where the browser proxy's random choices come from, so that tests can fix them.

#include <memory>
#include <string>

namespace qv::browser_core {

// Thread-safe.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A new version-4 UUID in its canonical lower-case text.
  virtual std::string uuid() = 0;
  // A number uniformly in [low, high).
  virtual double uniform(double low, double high) = 0;
};

// The system's cryptographic generator (OpenSSL's RAND_bytes).
std::shared_ptr<RandomSource> system_random();

}  // namespace qv::browser_core
