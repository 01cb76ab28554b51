#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qv/openvpn/shim.h"
#include "scripted_protocol.hpp"

namespace qv::openvpn::testing {

namespace script = openvpn_core::script;

// The profile every scripted session is given: one "remote", nothing else needed.
inline constexpr const char* kProfile = "client\nremote 10.99.0.4 1194 udp\n";

// Puts the library's own protocol back after each test.
class ScriptedTest : public ::testing::Test {
 protected:
  ~ScriptedTest() override { script::reset(); }
};

// Steps that push the usual tunnel with one call replaced.
inline std::vector<script::Step> pushing(script::Build extra) {
  auto steps = script::connects();
  steps.insert(steps.begin() + 5, std::move(extra));
  return steps;
}

inline script::Build build(std::function<bool(openvpn_core::Client&)> call) {
  return script::Build{std::move(call)};
}

}  // namespace qv::openvpn::testing
