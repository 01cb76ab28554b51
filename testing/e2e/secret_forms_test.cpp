#include "secret_forms.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <memory>

#include "qv/base/encoding.hpp"

// The secret scan finds a secret however it was written down; no world needed.
namespace qv::e2e {
namespace {

TEST(SecretForms, SecretIsFoundAsTextBase64AndHexInsideLongerTexts) {
  const std::string secret = "qv-scan-token-7f3a9c2e51d84b06aa";
  const std::vector<std::uint8_t> bytes(secret.begin(), secret.end());
  const auto forms = secret_forms(bytes);
  // The secret after 0, 1 and 2 other bytes lands in each of base64's three alignments.
  for (const std::string before : {"", "a", "ab", "{\"token\":\""}) {
    const auto text = before + secret + "\"}";
    SCOPED_TRACE(before);
    EXPECT_TRUE(find_form("log: " + text, forms));
    EXPECT_TRUE(find_form("log: " + base::base64_encode(text), forms));
    EXPECT_TRUE(find_form("log: " + base::base64url_encode(text), forms));
    const std::vector<std::uint8_t> text_bytes(text.begin(), text.end());
    EXPECT_TRUE(find_form("log: " + base::hex_encode(text_bytes), forms));
  }
  EXPECT_FALSE(find_form("qv-scan-token-7f3a9c2e51d84b06ab", forms));
}

// A PEM key written into a log shows its body lines, never the whole Base64 in one piece; only
// lines that hold the private part count.
TEST(SecretForms, PemKeysAreFoundByTheirLinesAndTheirPrivateValue) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
  char* data = nullptr;
  const auto size = static_cast<std::size_t>(BIO_get_mem_data(out.get(), &data));
  const std::string pem(data, size);
  // Header, three body lines (64, 64 and 56 characters), footer.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < pem.size();) {
    const auto end = pem.find('\n', at);
    lines.push_back(pem.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << pem;

  const auto forms = p256_key_forms(pem);
  ASSERT_FALSE(forms.empty());
  EXPECT_TRUE(find_form("key: " + pem, forms));
  EXPECT_TRUE(find_form("key: " + lines[1], forms));
  EXPECT_TRUE(find_form("key: " + lines[2], forms));
  // The last line holds only the public key.
  EXPECT_FALSE(find_form("key: " + lines[3], forms));
  BIGNUM* value = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &value), 1);
  std::vector<std::uint8_t> scalar(32);
  BN_bn2binpad(value, scalar.data(), 32);
  BN_clear_free(value);
  EXPECT_TRUE(find_form("d=" + base::hex_encode(scalar), forms));

  EXPECT_TRUE(pem_secret_forms("not a PEM", 32).empty());
  EXPECT_TRUE(
      p256_key_forms("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").empty());
}

}  // namespace
}  // namespace qv::e2e
