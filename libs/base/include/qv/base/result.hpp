#pragma once

#include <expected>

namespace qv {

// Every fallible operation returns its value or its error; nothing throws across an interface.
template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

}  // namespace qv
