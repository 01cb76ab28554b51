#pragma once

// Requests about a system extension and the delegates that answer them, in the shape of the
// system's extension manager: a request is submitted once, and its delegate hears what the
// manager has to say about it, on the caller's main strand. A manager that never answers
// stays silent; the caller's timers end the wait.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::sysext {

// One installed copy of an extension, as a properties request finds it.
struct ExtensionProperties {
  std::string bundle_version;
  std::string bundle_short_version;
  bool enabled = false;
  bool awaiting_user_approval = false;
  bool uninstalling = false;
  friend bool operator==(const ExtensionProperties&, const ExtensionProperties&) = default;
};

// A failed request. `system_domain`: the code is one of the extension manager's own (below);
// otherwise the code is another layer's and counts as no extension code.
struct ExtensionError {
  bool system_domain = true;
  std::int32_t code = 1;
  std::string description;
  friend bool operator==(const ExtensionError&, const ExtensionError&) = default;
};

// The extension manager's error codes that callers tell apart.
namespace error_code {
inline constexpr std::int32_t kUnknown = 1;
inline constexpr std::int32_t kExtensionNotFound = 4;
inline constexpr std::int32_t kUnsupportedParentBundleLocation = 3;
inline constexpr std::int32_t kAuthorizationRequired = 13;
inline constexpr std::int32_t kRequestCanceled = 11;
inline constexpr std::int32_t kRequestSuperseded = 12;
inline constexpr std::int32_t kValidationFailed = 9;
inline constexpr std::int32_t kForbiddenBySystemPolicy = 10;
inline constexpr std::int32_t kExtensionNotDeactivated = 7;
}  // namespace error_code

enum class RequestResult { Completed, WillCompleteAfterReboot };
enum class ReplacementAction { Cancel = 0, Replace = 1 };

struct ExtensionRequest;

// Answers the manager's questions about one request and hears its outcome. Called on the
// main strand the request was submitted for.
class ExtensionRequestDelegate {
 public:
  virtual ~ExtensionRequestDelegate() = default;
  virtual ReplacementAction replacing(const ExtensionRequest& request,
                                      const ExtensionProperties& installed,
                                      const ExtensionProperties& replacement) = 0;
  virtual void needs_user_approval(const ExtensionRequest& request) = 0;
  virtual void finished(const ExtensionRequest& request, RequestResult result) = 0;
  virtual void failed(const ExtensionRequest& request, const ExtensionError& error) = 0;
  // Properties requests only.
  virtual void found_properties(const ExtensionRequest&, const std::vector<ExtensionProperties>&) {}
};

struct ExtensionRequest {
  enum class Kind { Activation, Deactivation, Properties };
  Kind kind = Kind::Activation;
  std::string identifier;
  std::shared_ptr<ExtensionRequestDelegate> delegate;
};

class ExtensionManager {
 public:
  virtual ~ExtensionManager() = default;
  // Returns at once; the manager keeps the request until it has answered it.
  virtual void submit(std::shared_ptr<const ExtensionRequest> request) = 0;
};

}  // namespace qv::sysext
