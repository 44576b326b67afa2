/*
 * Checks the PKCE challenge against a published vector, then that fresh pairs differ, match their
 * own challenge and stay within the URL-safe alphabet.
 */
#include "base/oauth/pkce.hpp"

#include <gtest/gtest.h>

namespace tessarin::oauth {
namespace {

constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(Pkce, TheChallengeIsS256OfAFreshVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = pkce_pair();
  auto b = pkce_pair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge, s256_challenge(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_EQ(a->verifier.find_first_not_of(url_alphabet), std::string::npos);
  for (std::size_t bytes : {1u, 32u, 48u}) {
    auto token = random_url_token(bytes);
    ASSERT_TRUE(token);
    // The integer division rounds up to whole characters: 1 byte gives 6 / 3 = 2, 32 give 130 / 3
    // = 43, 48 give 194 / 3 = 64.
    EXPECT_EQ(token->size(), (bytes * 4 + 2) / 3) << "unpadded base64url of " << bytes << " bytes";
    EXPECT_EQ(token->find_first_not_of(url_alphabet), std::string::npos);
  }
}

}  // namespace
}  // namespace tessarin::oauth
