#include "secret_forms.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::e2e
