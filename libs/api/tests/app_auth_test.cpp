/*
 * Tests the parts of a PKCE sign-in: verifier and challenge, random tokens, the form body and the
 * request hash. Fixed inputs are compared with known digests or exact text, while random output
 * can be checked only for length, alphabet and difference. Formatted output is checked too, as it
 * must not show the secret inputs.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qv/api/app_auth_form.hpp"
#include "qv/api/app_auth_pkce.hpp"
#include "qv/api/app_auth_prepared.hpp"

namespace qv::api::app_auth {
namespace {

// Also true for an empty text, which the token of zero bytes relies on.
bool base64url_alphabet(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(Pkce, MatchesTheRfc7636Example) {
  // The published pair pins down that the digest is taken over the verifier's characters, not over
  // the bytes they decode to.
  const auto pkce = Pkce::from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce.verifier(), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce.challenge(), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(Pkce::kMethod, "S256");
}

TEST(Pkce, ChallengeIsStableAndUrlSafe) {
  // Verifiers whose digests hold the bytes that standard Base64 writes as + and /.
  for (const char* verifier : {"a", "b", "verifier with blanks", "\xC3\xA9", ""}) {
    const auto pkce = Pkce::from_verifier(verifier);
    EXPECT_EQ(pkce, Pkce::from_verifier(verifier));
    // A SHA-256 digest is 32 bytes; 256 bits at 6 per character, rounded up, make 43 without
    // padding.
    EXPECT_EQ(pkce.challenge().size(), 43u);
    EXPECT_TRUE(base64url_alphabet(pkce.challenge())) << pkce.challenge();
  }
}

TEST(Pkce, NewPairsAreRandomAndConsistent) {
  const Pkce a;
  const Pkce b;
  EXPECT_NE(a.verifier(), b.verifier());
  // The list holds copies, so this also covers copied pairs.
  for (const auto& pkce : {a, b}) {
    EXPECT_EQ(pkce.verifier().size(), 43u);
    EXPECT_TRUE(base64url_alphabet(pkce.verifier()));
    EXPECT_EQ(pkce.challenge(), Pkce::from_verifier(pkce.verifier()).challenge());
  }
}

TEST(Pkce, DebugFormHidesTheVerifier) {
  const auto pkce = Pkce::from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(
      fmt::format("{}", pkce),
      "Pkce { verifier: <redacted>, challenge: E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM }");
}

TEST(RandomToken, LengthAndAlphabet) {
  // Unpadded Base64 needs 8n / 6 characters, rounded up: 1 byte gives 2, 32 bytes give 43 and 300
  // give 400.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {1, 2}, {24, 32}, {32, 43}, {300, 400}};
  for (const auto& [bytes, characters] : cases) {
    const auto token = random_token(bytes);
    EXPECT_EQ(token.size(), characters) << bytes;
    EXPECT_TRUE(base64url_alphabet(token)) << token;
  }
  // The set drops repeats, so 16 entries mean that all the draws differed. With 128 random bits
  // each, a chance repeat is not a practical concern.
  std::set<std::string> tokens;
  for (int i = 0; i < 16; ++i) tokens.insert(random_token(16));
  EXPECT_EQ(tokens.size(), 16u);
}

TEST(FormBody, PercentEncodesEveryByteButTheUnreserved) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A blank becomes %20 here, not the + of form::encode, and ~ stays plain. No pairs give an empty
  // body, but a pair of empty texts still writes its =. The last row passes a length because its
  // text starts with a null byte.
  const std::pair<Pairs, std::string> cases[] = {
      {{}, ""},
      {{{"a b", "c&d"}}, "a%20b=c%26d"},
      {{{"grant_type", "authorization_code"}, {"code", "x.y~z-1"}},
       "grant_type=authorization_code&code=x.y~z-1"},
      {{{"", ""}}, "="},
      {{{"k", "1+1=2/3?"}}, "k=1%2B1%3D2%2F3%3F"},
      {{{"name", "Z\xC3\xA9"}}, "name=Z%C3%A9"},
      {{{"nul", std::string("\0\x7f", 2)}}, "nul=%00%7F"},
  };
  for (const auto& [pairs, body] : cases) EXPECT_EQ(form_body(pairs), body);
}

TEST(Prepared, HashesFirstLineFeedSecond) {
  // sha256("abc\ndef") and sha256("\n").
  EXPECT_EQ(Prepared("abc", "def").request_hash(),
            "d53d6b91af7caf8fe3d8021f116270137c0079d579a1e16965da80c2ed138ffb");
  EXPECT_EQ(Prepared("", "").request_hash(),
            "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b");
  // The line feed marks where the first part ends; without it both sides would hash "abc" and be
  // equal.
  EXPECT_NE(Prepared("ab", "c").request_hash(), Prepared("a", "bc").request_hash());
  EXPECT_EQ(fmt::format("{}", Prepared("password=hunter2", "x")), "Prepared { <redacted> }");
}

}  // namespace
}  // namespace qv::api::app_auth
