/*
 * Lists the strings a secret can appear as and looks for them in text, and pulls keys out of a
 * running process's memory. secret_forms() is the base: the PEM and P-256 functions cut the secret
 * part out of a key file, pass it there and add the forms peculiar to PEM. find_form() then
 * searches a text for the resulting list. The two memory searches share one walk over the
 * process's writable mappings, and differ in that one stops at its first confirmed key while the
 * other collects blocks from all the mappings it can read.
 */
#include "secret_forms.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "qv/base/encoding.hpp"

namespace qv::e2e {
namespace {

constexpr std::string_view kUapiKey = "private_key=";
constexpr std::size_t kKeySize = 32;
// A process's writable mapping larger than this is not read (the Go run time reserves large
// arenas it never touches).
constexpr std::size_t kLargestMapping = 512u << 20;
// A PEM body line: 64 characters for 48 bytes.
constexpr std::size_t kPemLine = 64;
// A PEM block longer than this is not a key.
constexpr std::size_t kLongestPem = 16384;
// A P-256 PKCS#8 key: its private value (32 bytes) ends 68 bytes into the DER.
constexpr std::size_t kP256PrivateSize = 32;
constexpr std::size_t kP256PrivateEnd = 68;

std::string upper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The characters of `encoded` that depend only on the secret, when it was encoded after
// `offset` (0, 1 or 2) bytes of something else: three bytes give four characters.
std::string inner(const std::string& encoded, std::size_t offset, std::size_t secret_size) {
  // Rounds the start up and the end down to whole 6-bit characters, dropping those that mix in
  // neighbouring bits. For 32 bytes at offset 1, first is (8 + 5) / 6 = 2 and end is 264 / 6 = 44,
  // so 42 characters remain.
  const std::size_t first = offset == 0 ? 0 : (offset * 8 + 5) / 6;
  const std::size_t end = ((offset + secret_size) * 8) / 6;
  // Four characters or fewer are dropped, as such a short piece would turn up in unrelated text: a
  // 3-byte secret at offset 0 gives nothing, a 4-byte one gives five characters.
  return end > first + 4 ? encoded.substr(first, end - first) : std::string();
}

// Derives the X25519 public key in base64, so that a candidate private key can be checked against
// a known public one. OpenSSL refuses a raw key of the wrong length, which ends in nullopt.
std::optional<std::string> public_key_of(std::span<const std::uint8_t> private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                   private_key.size()),
      EVP_PKEY_free);
  std::uint8_t public_key[kKeySize];
  std::size_t size = sizeof public_key;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key, &size) != 1) return std::nullopt;
  return base::base64_encode(std::span<const std::uint8_t>(public_key, size));
}

// Reads each writable mapping of process `pid` (up to kLargestMapping) and hands its bytes to
// `visit`, until it returns false.
void for_each_writable_mapping(pid_t pid, const std::function<bool(std::string_view)>& visit) {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  const int memory = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
  // Without access to the process's memory `visit` is not called at all, and the searches return
  // the same empty result as when nothing matches.
  if (memory < 0) return;
  for (std::string line; std::getline(maps, line);) {
    // "start-end perms offset dev inode [path]"
    std::istringstream words(line);
    std::string range, perms;
    words >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - start > kLargestMapping) continue;
    std::string bytes(end - start, '\0');
    // The offset in /proc/<pid>/mem is the virtual address itself. A read may stop short at a page
    // it cannot get, so only the bytes that arrived are kept; a mapping that is gone by now is
    // skipped.
    const auto read = ::pread(memory, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (read <= 0) continue;
    bytes.resize(static_cast<std::size_t>(read));
    // The view lasts only for this call, so `visit` must copy what it keeps. Mappings are handed
    // over one by one, so a match cannot span two of them.
    if (!visit(bytes)) break;
  }
  ::close(memory);
}

}  // namespace

std::vector<std::string> secret_forms(std::span<const std::uint8_t> secret) {
  std::vector<std::string> forms = {std::string(secret.begin(), secret.end()),
                                    base::hex_encode(secret), upper(base::hex_encode(secret))};
  for (std::size_t offset = 0; offset < 3; ++offset) {
    // The zeros stand for whatever precedes the secret in a longer encoding; their value does not
    // matter, since inner() cuts every character they touch.
    std::vector<std::uint8_t> shifted(offset, 0);
    shifted.insert(shifted.end(), secret.begin(), secret.end());
    for (const auto& encoded : {base::base64_encode(shifted), base::base64url_encode(shifted)}) {
      if (auto part = inner(encoded, offset, secret.size()); !part.empty()) forms.push_back(part);
    }
  }
  // Duplicates are common: base64 and base64url agree wherever the piece has no '+' or '/'.
  // std::unique removes only neighbours, hence the sort.
  std::ranges::sort(forms);
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

std::optional<std::string> find_form(const std::string& text,
                                     const std::vector<std::string>& forms) {
  for (const auto& form : forms) {
    // An empty secret yields an empty form, which find() would report in every text.
    if (!form.empty() && text.find(form) != std::string::npos) return form;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> uapi_private_key_in_memory(pid_t pid,
                                                                    const std::string& public_key) {
  std::optional<std::vector<std::uint8_t>> found;
  for_each_writable_mapping(pid, [&](std::string_view bytes) {
    for (auto at = bytes.find(kUapiKey); !found && at != std::string::npos;
         at = bytes.find(kUapiKey, at + 1)) {
      auto key = base::hex_decode(bytes.substr(at + kUapiKey.size(), 2 * kKeySize));
      // The text after the marker may be a leftover or a cut-off value, so a candidate counts only
      // if it decodes to 32 bytes and yields the expected public key, given in base64.
      if (key && key->size() == kKeySize && public_key_of(*key) == public_key) {
        found = std::vector<std::uint8_t>(key->begin(), key->end());
      }
    }
    return !found;
  });
  return found;
}

std::vector<std::string> pem_secret_forms(std::string_view pem, std::size_t secret_bytes) {
  const auto first = pem.find("-----\n");
  const auto last = pem.find("\n-----END ");
  if (!pem.starts_with("-----BEGIN ") || first == std::string_view::npos ||
      last == std::string_view::npos || last < first) {
    return {};
  }
  std::string body;
  std::vector<std::string> lines;
  std::istringstream text(std::string(pem.substr(first + 6, last - first - 6)));
  for (std::string line; std::getline(text, line);) {
    // Line breaks in the file split the long base64 forms, so whole lines serve as forms too.
    // `body` holds the lines before this one, and four characters are three bytes: with 68 secret
    // bytes, the lines starting at bytes 0 and 48 are taken, the one at 96 is not.
    if (body.size() / 4 * 3 < secret_bytes && line.size() == kPemLine) lines.push_back(line);
    body += line;
  }
  auto decoded = base::base64_decode(body);
  if (!decoded) return {};
  const auto secret =
      std::span<const std::uint8_t>(*decoded).first(std::min(secret_bytes, decoded->size()));
  auto forms = secret_forms(secret);
  forms.insert(forms.end(), lines.begin(), lines.end());
  return forms;
}

std::vector<std::string> p256_key_forms(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  char group[32] = {};
  if (!key ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    return {};
  }
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &value) != 1) return {};
  // The padded conversion keeps leading zero bytes, so the scalar is 32 bytes wide as in the DER;
  // a shorter number would give different forms.
  std::vector<std::uint8_t> scalar(kP256PrivateSize);
  const bool written = BN_bn2binpad(value, scalar.data(), static_cast<int>(scalar.size())) > 0;
  // OpenSSL allocated this copy because `value` was null, so it is freed here, and wiped, before
  // either return.
  BN_clear_free(value);
  if (!written) return {};
  // Both are needed: the first covers the key's encoded beginning as it stands in the file, the
  // second the private value held alone.
  auto forms = pem_secret_forms(pem, kP256PrivateEnd);
  const auto alone = secret_forms(scalar);
  forms.insert(forms.end(), alone.begin(), alone.end());
  return forms;
}

std::vector<std::string> pem_blocks_in_memory(pid_t pid, std::string_view label) {
  const auto begin = fmt::format("-----BEGIN {}-----\n", label);
  const auto end = fmt::format("\n-----END {}-----", label);
  std::vector<std::string> blocks;
  for_each_writable_mapping(pid, [&](std::string_view bytes) {
    for (auto at = bytes.find(begin); at != std::string_view::npos;
         at = bytes.find(begin, at + 1)) {
      const auto close = bytes.find(end, at);
      // A header with no end within the limit is passed over, and the search goes on from the next
      // one.
      if (close == std::string_view::npos || close - at > kLongestPem) continue;
      std::string block(bytes.substr(at, close + end.size() - at));
      // A process may hold several copies of one key; each distinct block is reported once.
      if (std::ranges::find(blocks, block) == blocks.end()) blocks.push_back(std::move(block));
    }
    return true;
  });
  return blocks;
}

}  // namespace qv::e2e
