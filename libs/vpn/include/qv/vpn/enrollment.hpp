#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"

// The OpenVPN client's per-connection key and certificate request.
namespace qv::vpn {

// The failure of an enrollment: "P-256 device enrollment failed" or
// "P-256 key import failed". It becomes the connection error Setup with this text.
struct EnrollmentError {
  std::string text;
  friend bool operator==(const EnrollmentError&, const EnrollmentError&) = default;
};

// A fresh P-256 key and the certificate request for it, both PEM.
struct Enrollment {
  // The PKCS#8 private key, "-----BEGIN PRIVATE KEY-----" ...; wiped when freed.
  base::SecureString key;
  // The PKCS#10 request with an empty subject, "-----BEGIN CERTIFICATE REQUEST-----" ...
  std::string certificate_request;
};

// Makes a new ECDSA P-256 key pair from the system's secure random source and a PKCS#10
// request for it, signed with ECDSA-SHA256. Nothing is stored.
qv::Result<Enrollment, EnrollmentError> openvpn_enrollment();

// One DER element: the tag byte, the definite length in its shortest form, the content.
std::vector<std::uint8_t> der(std::uint8_t tag, std::span<const std::uint8_t> content);

// The PEM text of `bytes`: the BEGIN line, standard Base64 in lines of 64 characters, the
// END line, each ended by a single line feed. Empty bytes give no Base64 line at all.
base::SecureString pem(std::string_view label, std::span<const std::uint8_t> bytes);

}  // namespace qv::vpn
