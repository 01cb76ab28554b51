/*
 * Tests the P-256 key and the signed proofs it makes, partly against an independent judge.
 * ProofCheck takes a proof apart, rebuilds the public key from the header alone, writes key,
 * signature and signed text into a temporary folder, and lets the openssl command line verify and
 * hash them. The other tests run in memory: they compare proof text exactly under fixed times and
 * ids, rebuild keys from their stored scalar, and try bytes, URLs and encodings at their limits.
 * The shell must be able to find openssl and tr.
 */
#include "qv/browser_core/proof_key.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "qv/base/encoding.hpp"

namespace qv::browser_core {
namespace {

using namespace std::chrono_literals;

// Empty pieces are kept: "a.b." gives three parts. Starting with one part means back() has an
// element from the start.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::string decoded_text(const std::string& part) {
  auto bytes = base::base64url_decode(part);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// Runs a command; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // This is the wait status, not the bare exit code, and for a pipeline it is that of the last
  // command, so callers may only test it against 0.
  return {out, ::pclose(pipe)};
}

void write_bytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a command reads it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

class ProofCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-proof-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The public key of a JWK as a PEM file, made by openssl from the point alone.
  std::filesystem::path public_pem(const nlohmann::json& jwk) {
    // Both coordinates must be a full 32 bytes, leading zeros included, because the prefix below
    // is fixed: 27 prefix bytes and 64 of the point make 91.
    auto x = base::base64url_decode(jwk.at("x").get<std::string>());
    auto y = base::base64url_decode(jwk.at("y").get<std::string>());
    EXPECT_TRUE(x && y && x->size() == 32 && y->size() == 32);
    // SubjectPublicKeyInfo DER of a P-256 point: fixed prefix then 0x04 || X || Y.
    std::vector<std::uint8_t> der = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                     0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                     0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    der.insert(der.end(), x->begin(), x->end());
    der.insert(der.end(), y->begin(), y->end());
    write_bytes(dir_ / "pub.der", der);
    auto [out, status] = run("openssl pkey -pubin -inform DER -in " + (dir_ / "pub.der").string() +
                             " -out " + (dir_ / "pub.pem").string());
    EXPECT_EQ(status, 0) << out;
    return dir_ / "pub.pem";
  }

  // Whether `openssl dgst -sha256 -verify` accepts the proof's signature over its input.
  bool openssl_verifies(const std::string& proof) {
    const auto parts = split(proof, '.');
    EXPECT_EQ(parts.size(), 3u);
    const auto header = nlohmann::json::parse(decoded_text(parts[0]));
    auto raw = base::base64url_decode(parts[2]);
    EXPECT_TRUE(raw);
    EXPECT_EQ(raw->size(), 64u);
    // The proof carries r and s as 32 bytes each, while the openssl command expects DER, so the
    // pair is encoded again. ECDSA_SIG_set0 takes ownership of both numbers; freeing sig frees
    // them.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw->data(), 32, nullptr),
                   BN_bin2bn(raw->data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int der_size = i2d_ECDSA_SIG(sig, &der);
    write_bytes(dir_ / "sig.der", std::span(der, static_cast<std::size_t>(der_size)));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    // The signature covers the encoded text of the first two parts, dot included, not the decoded
    // JSON.
    const std::string input = parts[0] + "." + parts[1];
    write_bytes(dir_ / "input",
                std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    auto [out, status] =
        run("openssl dgst -sha256 -verify " + public_pem(header.at("jwk")).string() +
            " -signature " + (dir_ / "sig.der").string() + " " + (dir_ / "input").string());
    return status == 0 && out.find("Verified OK") != std::string::npos;
  }

  // The RFC 7638 thumbprint of the header's JWK, hashed by openssl.
  std::string openssl_thumbprint(const std::string& proof) {
    const auto jwk = nlohmann::json::parse(decoded_text(split(proof, '.')[0])).at("jwk");
    // Member order and the lack of spaces are part of the hash input, so the text is put together
    // by hand from the four required members in alphabetical order.
    const std::string canonical = R"({"crv":")" + jwk.at("crv").get<std::string>() +
                                  R"(","kty":")" + jwk.at("kty").get<std::string>() + R"(","x":")" +
                                  jwk.at("x").get<std::string>() + R"(","y":")" +
                                  jwk.at("y").get<std::string>() + R"("})";
    write_bytes(dir_ / "jwk", std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()),
                                        canonical.size()));
    // A 32-byte digest is 44 base64 characters with one = at the end; tr swaps in the URL alphabet
    // and drops the =, leaving 43. The -A option keeps the text free of line breaks.
    auto [digest, status] = run("openssl dgst -sha256 -binary " + (dir_ / "jwk").string() +
                                " | openssl base64 -A | tr '+/' '-_' | tr -d '='");
    EXPECT_EQ(status, 0);
    return digest;
  }

  std::filesystem::path dir_;
};

TEST_F(ProofCheck, ProofsVerifyWithOpenSslAndTheThumbprintMatches) {
  for (int round = 0; round < 3; ++round) {
    auto key = ProofKey::generate(true);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->kind(), ProofKey::Kind::software);
    const auto now = std::chrono::system_clock::time_point(1'700'000'000'900ms);
    auto proof = key->proof("post", "https://api.quorvel.test/browser/v1/credentials", "tok", now,
                            "3f1c2a9e-0000-4000-8000-000000000001");
    ASSERT_TRUE(proof) << proof.error().message();
    EXPECT_TRUE(openssl_verifies(*proof));
    EXPECT_EQ(key->thumbprint().size(), 43u);
    EXPECT_EQ(openssl_thumbprint(*proof), key->thumbprint());
  }
}

TEST(ProofKeyTest, ProofTextIsSortedCompactAndExact) {
  auto key = ProofKey::generate(false);
  ASSERT_TRUE(key);
  const auto now = std::chrono::system_clock::time_point(1'700'000'000'900ms);
  // The URL holds what the target drops or folds: upper case in the host, the default port, a
  // query and a fragment. The time ends in 900 ms, which iat cuts off.
  auto proof = key->proof("post", "https://API.quorvel.test:443/a/b?q=1#f", "tok", now, "J-1");
  ASSERT_TRUE(proof);
  const auto parts = split(*proof, '.');
  ASSERT_EQ(parts.size(), 3u);
  const auto jwk = key->jwk();
  EXPECT_EQ(decoded_text(parts[0]), R"({"alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":")" +
                                        jwk.at("x") + R"(","y":")" + jwk.at("y") +
                                        R"("},"typ":"qv-proof+jwt"})");
  std::array<std::uint8_t, 32> ath{};
  SHA256(reinterpret_cast<const unsigned char*>("tok"), 3, ath.data());
  EXPECT_EQ(
      decoded_text(parts[1]),
      R"({"ath":")" + base64URL(ath) +
          R"(","htm":"POST","htu":"https://api.quorvel.test/a/b","iat":1700000000,"jti":"J-1"})");
  // Before 1970, "iat" is still cut toward zero.
  auto early = key->proof("GET", "https://a.test/", "t",
                          std::chrono::system_clock::time_point(-1500ms), "j");
  ASSERT_TRUE(early);
  // -1.5 s gives -1, where rounding down would give -2. The comma in the searched text ends the
  // number, so -15 could not match.
  EXPECT_NE(decoded_text(split(*early, '.')[1]).find(R"("iat":-1,)"), std::string::npos);
}

TEST(ProofKeyTest, NewKeysAreCompactAndRebuildFromTheirScalar) {
  BIGNUM* p = BN_new();
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  ASSERT_EQ(EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr), 1);
  for (int round = 0; round < 64; ++round) {
    auto key = ProofKey::generate(false);
    ASSERT_TRUE(key);
    // Y starts at byte 33, after the leading byte and 32 bytes of X. The negated point has the
    // same X and p - y as its Y; a compact key holds the smaller of the two.
    BIGNUM* y = BN_bin2bn(key->publicKey().data() + 33, 32, nullptr);
    BIGNUM* other = BN_new();
    BN_sub(other, p, y);
    EXPECT_LE(BN_cmp(y, other), 0) << "round " << round;
    BN_free(y);
    BN_free(other);
    // The choice of the compact point has to be in the stored scalar: had only the public point
    // been flipped, the scalar would rebuild to the other one and these comparisons would fail.
    auto rebuilt = ProofKey::make(ProofKey::Kind::software, key->data().span());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->publicKey(), key->publicKey());
    EXPECT_EQ(rebuilt->thumbprint(), key->thumbprint());
  }
  EC_GROUP_free(group);
  BN_free(p);
}

TEST(ProofKeyTest, BytesThatAreNoKeyAreRefused) {
  // A private scalar lies between 1 and the group order less one, so zero and the order itself are
  // the nearest values outside.
  const std::vector<std::uint8_t> zero(32, 0), short_key(31, 1),
      order = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
               0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
               0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  // A valid software scalar, as the last check shows, so the enclave row is refused for its kind
  // and not for its bytes.
  const std::vector<std::uint8_t> one(32, 1);
  const struct {
    const char* name;
    ProofKey::Kind kind;
    const std::vector<std::uint8_t>& data;
  } cases[] = {{"zero", ProofKey::Kind::software, zero},
               {"31 bytes", ProofKey::Kind::software, short_key},
               {"the group order", ProofKey::Kind::software, order},
               {"an enclave blob", ProofKey::Kind::enclave, one}};
  for (const auto& c : cases) {
    auto key = ProofKey::make(c.kind, c.data);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().message(), "The proof key is not valid.") << c.name;
  }
  EXPECT_TRUE(ProofKey::make(ProofKey::Kind::software, one));
}

TEST(ProofKeyTest, ProofTargets) {
  // A port goes only when it is the default of its own scheme: 443 stays with http and 80 stays
  // with https. User, query and fragment are dropped, while the path keeps its case and %2F; a
  // missing path becomes a slash. Text that is no URL comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://User:Pw@API.Quorvel.TEST:443/Path%2Fx?q=1#frag",
       "https://api.quorvel.test/Path%2Fx"},
      {"http://host.test:80", "http://host.test/"},
      {"https://host.test:8443/a", "https://host.test:8443/a"},
      {"http://host.test:443/a", "http://host.test:443/a"},
      {"https://host.test:80/", "https://host.test:80/"},
      {"https://10.99.0.20/v1/lease/open", "https://10.99.0.20/v1/lease/open"},
      {"https://[::1]:443/x", "https://[::1]/x"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(proofTarget(url), target) << url;
}

TEST(ProofKeyTest, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
  // The 24 bits split into 62, 63, 63, 62, the two values where the URL alphabet differs from
  // plain base64. The single byte 0xff gives 63 and 48, which is _w.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64URL(bytes), "-__-");
  EXPECT_EQ(base64URL(std::vector<std::uint8_t>{0xff}), "_w");
}

}  // namespace
}  // namespace qv::browser_core
