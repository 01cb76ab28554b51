#pragma once

// The presenter behind qv_apple_signin: what shows the sheet for one request and ends it. The
// system's presenter has no sheet on Linux and ends every request at once with status 2; tests
// put a scripted one in its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace qv::desktop_native {

// One request as its presenter sees it.
class SignInSheet {
 public:
  struct Instance;
  explicit SignInSheet(std::shared_ptr<Instance> instance) : instance_(std::move(instance)) {}

  // The nonce's SHA-256 as 64 lower-case hex digits: what the sheet's request carries.
  const std::string& nonce_digest() const;
  // Ends the request with `status` and the result object `fields`; from any thread. Only the
  // first end of a request is delivered, and none after a newer request replaced it.
  void finish(std::int32_t status, nlohmann::json fields) const;

 private:
  std::shared_ptr<Instance> instance_;
};

// Called on the GLib default main context for each request.
using SignInSheetPresenter = std::function<void(SignInSheet)>;

// Replaces the presenter (an empty one puts the system's back) and gives the one it replaced.
SignInSheetPresenter set_sign_in_sheet_presenter(SignInSheetPresenter presenter);

}  // namespace qv::desktop_native
