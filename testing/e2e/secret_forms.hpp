#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Looking for a known secret where it must not be: the forms it may take in text, and where
// the product's process keeps keys that the test did not choose (a WireGuard private key, the
// OpenVPN device key).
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

// The forms of a PEM text's secret part, the first `secret_bytes` bytes of what its body
// decodes to: secret_forms of them, and each body line (64 characters, 48 bytes) that holds
// any of them, as a PEM written whole into a log would show it. Empty for a text that is not
// PEM.
std::vector<std::string> pem_secret_forms(std::string_view pem, std::size_t secret_bytes);

// The forms of a P-256 private key given as PKCS#8 PEM: pem_secret_forms up to the end of its
// private value, and secret_forms of that value alone (32 bytes); empty for another key.
std::vector<std::string> p256_key_forms(std::string_view pem);

// Every PEM block labelled `label` ("PRIVATE KEY") in the writable memory of process `pid`,
// each once.
std::vector<std::string> pem_blocks_in_memory(pid_t pid, std::string_view label);

}  // namespace qv::e2e
