#pragma once

// Checks on records that arrive from outside, and the values several parts derive from the
// records. All pure: results depend only on the arguments (the clock is one), and every
// function may run on any thread at once.

#include <cstdint>
#include <string>
#include <vector>

#include "qv/browser_core/error.hpp"
#include "qv/browser_core/records.hpp"

namespace qv::browser_core {

// One exit of the catalog; the checks run in a fixed order and the first failure is the
// result: "Invalid server catalog.", "The connection check must use HTTPS.", "Invalid server
// renewal policy.".
Expected<void> validateServer(const Server& server);

// A credential just issued or renewed, against its exit, the mode asked for and `now`
// (milliseconds since 1970): "Invalid or expired proxy credential." or "Invalid proxy renewal
// contract.".
Expected<void> validateCredential(const Credential& credential, const Server& server,
                                  std::int64_t mode, Millis now);

// Trimmed, lower-cased, checked bare domain names without repeats, in input order: "Use at
// most 30 site exclusions." or "Enter domains such as example.com, without URLs or wildcards.".
Expected<std::vector<std::string>> normalizeExclusions(const std::vector<std::string>& entries);

// The DNS filter mode number (1 to 8) of the three filter switches.
std::int64_t filterMode(bool ads, bool malware, bool family);

// "Ads", "Malware" and "Family" for the switches that are on, joined by " + ", or
// "No DNS filtering".
std::string modeName(const Preferences& preferences);

// The exit's own endpoint for `mode`, else its host with port `port` + mode - 1.
ModeEndpoint endpoint(const Server& server, std::int64_t mode);

// `renewAt`, else 90 seconds before `expiresAt`.
Millis renewalTime(const Credential& credential);

// "https://host:port" of the credential, for the lease calls.
std::string leaseOrigin(const Credential& credential);

}  // namespace qv::browser_core
