/*
 * Reads the archive into memory once and runs the checks on those bytes in order: the file's size,
 * the SHA-256, then the Ed25519 signature. The first mismatch ends the check with its text.
 * `read_public_key` prepares the key that callers hand to `check_archive`.
 */
#include "qv/update/archive_check.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>

#include "qv/base/encoding.hpp"

namespace qv::update {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

Result<std::string, std::string> read_whole(const std::filesystem::path& file,
                                            std::uint64_t expected_length) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) return unexpected("the archive: " + error.message());
  // Compared before the buffer is allocated, so a file of unexpected size is never loaded.
  if (size != expected_length) {
    return unexpected("the archive's length is " + std::to_string(size) + ", expected " +
                      std::to_string(expected_length));
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes(size, '\0');
  // A file that became shorter after its size was taken fails here, so no half-filled buffer is
  // returned.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size)))
    return unexpected(std::string("the archive: unreadable"));
  return bytes;
}

bool verify_signature(std::string_view message, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  // OpenSSL gives null for a key of the wrong size; the caller then reports a signature mismatch.
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; for the same reason the whole message
  // goes into one `EVP_DigestVerify` call.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Only 1 means a match. A mismatch and an internal error both count as not verified.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> read_public_key(std::string_view base64) {
  auto key = base::base64_decode(base64);
  if (!key || key->size() != kKeyBytes)
    return unexpected(std::string("the release key is not 32 bytes in base64"));
  return std::move(*key);
}

Result<void, std::string> check_archive(const std::filesystem::path& archive,
                                        const ArchiveExpectation& expected,
                                        std::span<const std::uint8_t> public_key) {
  auto bytes = read_whole(archive, expected.length);
  if (!bytes) return unexpected(bytes.error());
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
  // Compared as text, so the case of the hex digits matters.
  if (base::hex_encode(digest) != expected.sha256)
    return unexpected(std::string("the archive's sha256 does not match the feed"));
  auto signature = base::base64_decode(expected.signature);
  if (!signature || signature->size() != kSignatureBytes ||
      !verify_signature(*bytes, *signature, public_key)) {
    return unexpected(std::string("the archive's signature is not the release key's"));
  }
  return {};
}

}  // namespace qv::update
