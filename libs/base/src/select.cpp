/*
 * Picks a random index from 0 to bound - 1 with a generator kept per thread, so callers share no
 * state and need no lock; bound must be at least 1.
 */
#include "qv/base/select.hpp"

#include <random>

namespace qv::base::detail {

std::size_t random_below(std::size_t bound) {
  thread_local std::minstd_rand generator(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(generator);
}

}  // namespace qv::base::detail
