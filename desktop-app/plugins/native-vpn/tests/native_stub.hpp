#pragma once

// A native layer for tests: every operation but `send` answers at once (failure, or nothing
// to tell for the last error); subclasses say what a send does.

#include "qv/native_vpn/native_vpn.hpp"

namespace qv::native_vpn::testing {

class NativeStub : public NativeVpn {
 public:
  void init(StatusCallback) override {}
  void apply_profile(std::optional<std::string>, bool, Completion done) override {
    done.complete(1);
  }
  void start(std::string, std::optional<std::string>, Completion done) override {
    done.complete(1);
  }
  void stop(Completion done) override { done.complete(1); }
  void last_error(Completion done) override { done.complete(0); }
  void forget_token(Completion done) override { done.complete(1); }
  std::optional<std::string> token() override { return std::nullopt; }
};

}  // namespace qv::native_vpn::testing
