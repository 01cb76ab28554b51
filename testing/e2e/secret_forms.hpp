#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Looking for a known secret where it must not be: the forms it may take in text, and where
// the product's process keeps a WireGuard private key that the test did not choose.
namespace qv::e2e {

// The forms in which a secret may show up in a file or a process's text: itself, standard
// Base64 and Base64url (in each of the three positions a secret can take inside a longer
// encoded text), and hex in either case.
std::vector<std::string> secret_forms(std::span<const std::uint8_t> secret);

// The first form of `forms` found in `text`, if any, named ("base64", "hex", ...).
std::optional<std::string> find_form(const std::string& text,
                                     const std::vector<std::string>& forms);

// The WireGuard private key whose public key is `public_key` (standard Base64), found as a
// UAPI text ("private_key=<64 hex digits>") in the writable memory of process `pid`; none when
// no such text is there.
std::optional<std::vector<std::uint8_t>> uapi_private_key_in_memory(pid_t pid,
                                                                    const std::string& public_key);

}  // namespace qv::e2e
