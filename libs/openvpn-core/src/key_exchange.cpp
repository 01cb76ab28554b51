/*
 * Makes the client's key message, reads the server's, and derives the data channel's key block
 * from both. The ClientKeySource that went into the message must also be the one given to
 * prf_key_block(), because both sides have to compute from the same bytes.
 * read_server_key_message() keeps no state, so it can be called again with a longer text until it
 * yields a source.
 */
#include "key_exchange.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace qv::openvpn_core {
namespace {

constexpr std::size_t kPreMasterSize = 48;
constexpr std::size_t kRandomSize = 32;
constexpr std::uint8_t kKeyMethod = 2;
constexpr std::size_t kMaxOptionsString = 4096;

// Writes a 16-bit big-endian length, the text and a zero byte, with the zero counted: "abc"
// becomes 0 4 a b c 0. Empty text is just the length 0, without a zero byte. The length field
// limits the text to 65534 bytes.
void append_string(base::SecureBuffer& out, std::string_view text) {
  if (text.empty()) {
    out.append(std::array<std::uint8_t, 2>{0, 0});
    return;
  }
  const auto size = text.size() + 1;  // with its terminating zero
  out.append(std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(size >> 8),
                                         static_cast<std::uint8_t>(size)});
  out.append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  out.push_back(0);
}

std::expected<base::SecureBuffer, std::string> random_bytes(std::size_t size) {
  base::SecureBuffer out(size);
  if (RAND_bytes(out.data(), static_cast<int>(size)) != 1)
    return std::unexpected(std::string("no random bytes"));
  return out;
}

bool tls1_prf(std::span<const std::uint8_t> secret, std::string_view label,
              std::span<const std::uint8_t> seed, std::span<std::uint8_t> out) {
  using Kdf = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
  using KdfContext = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
  Kdf kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr), &EVP_KDF_free);
  if (!kdf) return false;
  KdfContext context(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!context) return false;
  std::vector<std::uint8_t> full_seed(label.begin(), label.end());
  full_seed.insert(full_seed.end(), seed.begin(), seed.end());
  char digest[] = "MD5-SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full_seed.data(), full_seed.size()),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

std::expected<ClientKeySource, std::string> make_client_key_source() {
  auto pre_master = random_bytes(kPreMasterSize);
  auto random1 = random_bytes(kRandomSize);
  auto random2 = random_bytes(kRandomSize);
  if (!pre_master || !random1 || !random2) return std::unexpected(std::string("no random bytes"));
  return ClientKeySource{std::move(*pre_master), std::move(*random1), std::move(*random2)};
}

base::SecureBuffer client_key_message(const ClientKeySource& source, std::string_view options,
                                      std::string_view peer_info) {
  base::SecureBuffer out;
  out.append(std::array<std::uint8_t, 5>{0, 0, 0, 0, kKeyMethod});
  out.append(source.pre_master.span());
  out.append(source.random1.span());
  out.append(source.random2.span());
  append_string(out, options);
  append_string(out, {});  // user name
  append_string(out, {});  // password
  append_string(out, peer_info);
  return out;
}

std::expected<std::optional<ServerKeySource>, std::string> read_server_key_message(
    std::span<const std::uint8_t> text, std::size_t& consumed) {
  // Four zero bytes and the method, two randoms and the options length: 5 + 64 + 2 = 71 bytes.
  // Unlike the client's message, this one has no pre-master secret.
  constexpr std::size_t kFixed = 5 + 2 * kRandomSize + 2;
  if (text.size() < kFixed) return std::nullopt;
  if (text[0] != 0 || text[1] != 0 || text[2] != 0 || text[3] != 0 || text[4] != kKeyMethod) {
    return std::unexpected(std::string("the server's key message is not key method 2"));
  }
  const std::size_t length =
      (std::size_t{text[5 + 2 * kRandomSize]} << 8) | text[6 + 2 * kRandomSize];
  // Tested before the wait for the remaining bytes, so a length above 4096 fails at once instead
  // of asking the caller for more text.
  if (length > kMaxOptionsString)
    return std::unexpected(std::string("the server's options are too long"));
  if (text.size() < kFixed + length) return std::nullopt;
  ServerKeySource source;
  source.random1.assign(text.subspan(5, kRandomSize));
  source.random2.assign(text.subspan(5 + kRandomSize, kRandomSize));
  auto options = text.subspan(kFixed, length);
  // The length counts the terminating zero, so one is dropped here; options sent without it are
  // kept whole.
  if (!options.empty() && options.back() == 0) options = options.first(options.size() - 1);
  source.options.assign(options.begin(), options.end());
  // The user name, password and peer info strings that may follow are skipped.
  consumed = kFixed + length;
  // A field counts only when its length and body are both there; otherwise the loop ends and its
  // bytes stay outside `consumed`. With 10 bytes of options `consumed` starts at 81, and an empty
  // field adds 2.
  for (int field = 0; field < 3 && text.size() >= consumed + 2; ++field) {
    const std::size_t size = (std::size_t{text[consumed]} << 8) | text[consumed + 1];
    if (text.size() < consumed + 2 + size) break;
    consumed += 2 + size;
  }
  return source;
}

// Runs the PRF twice: the pre-master secret and the first randoms give the master secret, which
// then keys the expansion. In both seeds the client's part comes before the server's, and changing
// that order would give keys the server does not have.
std::expected<base::SecureBuffer, std::string> prf_key_block(const ClientKeySource& client,
                                                             const ServerKeySource& server,
                                                             SessionIdBytes client_session,
                                                             SessionIdBytes server_session) {
  base::SecureBuffer master(kPreMasterSize);
  base::SecureBuffer seed;
  seed.append(client.random1.span());
  seed.append(server.random1.span());
  if (!tls1_prf(client.pre_master.span(), "OpenVPN master secret", seed.span(), master.span())) {
    return std::unexpected(std::string("key derivation failed"));
  }
  // Without clearing, the first randoms would stay in front. The second seed is 32 + 32 + 8 + 8 =
  // 80 bytes, and its session ids tie the keys to this session.
  seed.clear();
  seed.append(client.random2.span());
  seed.append(server.random2.span());
  seed.append(client_session);
  seed.append(server_session);
  base::SecureBuffer block(kKeyBlockBytes);
  if (!tls1_prf(master.span(), "OpenVPN key expansion", seed.span(), block.span())) {
    return std::unexpected(std::string("key derivation failed"));
  }
  return block;
}

}  // namespace qv::openvpn_core
