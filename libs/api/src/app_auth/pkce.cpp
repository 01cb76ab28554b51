#include "qv/api/app_auth_pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace qv::api::app_auth {
namespace {

// The random bytes are drawn in pieces of at most 256 bytes, the most that getentropy()
// hands out at once.
constexpr std::size_t kRandomPiece = 256;

[[noreturn]] void random_source_failed() {
  std::fputs("the system's random source\n", stderr);
  std::abort();
}

std::string base64url(std::span<const unsigned char> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace

std::string random_token(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  for (std::size_t done = 0; done < n; done += kRandomPiece) {
    const std::size_t piece = std::min(kRandomPiece, n - done);
    if (RAND_bytes(bytes.data() + done, static_cast<int>(piece)) != 1) random_source_failed();
  }
  auto token = base64url(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

Pkce::Pkce() : Pkce(from_verifier(random_token(32))) {}

Pkce Pkce::from_verifier(std::string verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 of memory cannot fail short of memory exhaustion; a failure leaves no digest.
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
      1) {
    std::abort();
  }
  auto challenge = base64url(std::span(digest.data(), length));
  return Pkce(std::move(verifier), std::move(challenge));
}

}  // namespace qv::api::app_auth
