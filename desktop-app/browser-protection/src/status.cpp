/*
 * Turns a protection status into the JSON record that the tests compare as text, and gives the
 * words for the native proxy codes.
 */
#include "qv/browser_protection/status.hpp"

namespace qv::browser_protection {

json::Json to_json(const ProtectionStatus& status) {
  // The keys come out in the order they are set here.
  json::Json out = json::Json::object();
  out["supported"] = status.supported;
  out["proxy"] = status.proxy;
  out["awaitingApproval"] = status.awaiting_approval;
  out["lastAttemptFailed"] = status.last_attempt_failed;
  out["systemExtension"] = status.system_extension;
  out["configured"] = status.configured;
  out["safariExtension"] = status.safari_extension;
  out["missingFromApp"] = status.missing_from_app;
  // No problem is written as null, so the key is present in every record.
  out["problem"] = status.problem ? json::Json(*status.problem) : json::Json();
  return out;
}

std::string_view proxy_word(int status) {
  switch (status) {
    case 2:
      return "starting";
    case 3:
      return "running";
    case 1:
      return "stopped";
    // Code 0 and a code not listed, such as 7, both read as off.
    default:
      return "off";
  }
}

}  // namespace qv::browser_protection
