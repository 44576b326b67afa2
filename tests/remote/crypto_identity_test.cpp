// Known answers of the primitives, the key texts and the identity file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/fs/read_file.hpp"
#include "remote/crypto.hpp"
#include "remote/identity.hpp"
#include "remote/keys.hpp"
#include "remote/short_aead.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::remote {
namespace {

// Takes two digits for each byte, so byte 1 comes from characters 2 and 3. The text must hold 64
// hex digits; a pair that is missing altogether makes substr or stoi throw.
Key32 key_from_hex(std::string_view hex) {
  Key32 k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

// The bytes 00, 01 up to 1f. None repeats, so a swapped or shifted byte changes the results
// expected from this key.
Key32 counting_key() {
  Key32 k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST(RemoteCrypto, PrimitivesGiveTheirPublishedAnswers) {
  using namespace std::string_view_literals;
  EXPECT_EQ(to_hex(as_view(hash_parts({"a"sv, "bc"sv}))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // RFC 7748, section 6.1.
  Key32 alice = key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob = key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(as_view(x25519_public(alice))), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = x25519(alice, x25519_public(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(to_hex(as_view(*shared)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order peer key gives an all-zero secret, which is refused.
  EXPECT_FALSE(x25519(alice, Key32{}));
}

TEST(RemoteCrypto, SealedTextOpensOnlyWithItsKeyNonceAndData) {
  Key32 key = counting_key();
  KeyedAead aead(key);
  Bytes sealed;
  aead.seal(7, "ad", {"hello"}, sealed);
  // The ciphertext is as long as the plaintext and a 16-byte tag follows it, which makes 21 bytes
  // with indexes 0 to 20.
  ASSERT_EQ(sealed.size(), 5u + 16u);
  Bytes plain;
  EXPECT_TRUE(aead.open(7, "ad", sealed, plain));
  EXPECT_EQ(plain, "hello");
  struct Case {
    std::uint64_t nonce;
    std::string ad;
    // Index of the byte to damage. 99 lies past the end and leaves the message whole, so that only
    // the nonce or the data is wrong.
    std::size_t flip;
  };
  // One thing is wrong in each case: the nonce, the associated data, the first byte of ciphertext,
  // the last byte of the tag.
  for (const Case& c : {Case{8, "ad", 99}, Case{7, "ae", 99}, Case{7, "ad", 0}, Case{7, "ad", 20}}) {
    Bytes s = sealed;
    if (c.flip < s.size()) s[c.flip] ^= 1;
    Bytes out;
    EXPECT_FALSE(aead.open(c.nonce, c.ad, s, out)) << c.nonce << c.ad << c.flip;
    // Plaintext that failed its check must not reach the caller.
    EXPECT_TRUE(out.empty());
  }
}

TEST(RemoteCrypto, AContextUsedForManyMessagesSealsAndOpensAsAFreshOne) {
  const Key32 key = counting_key();
  // Lives through all the cases, so state left over from one message or from a refused one would
  // show in the next.
  KeyedAead keyed(key);
  struct Case {
    std::uint64_t nonce;
    std::string ad;
    std::vector<std::string> parts;
  };
  // Nonces out of order and repeated, with and without data, in pieces,
  // each against a context that seals nothing else.
  const std::vector<Case> cases = {
      {0, "", {"hello"}},
      {1, "ad", {"\1", std::string(70000, 'x')}},
      {0, "", {"hello"}},
      {~0ull, "", {std::string(32, '\0')}},
      {42, "prologue", {"", "a", "", "bc"}},
      {7, "", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    std::string joined;
    for (const auto& p : c.parts) joined += p;
    Bytes expected;
    // The reference seals the joined text as a single part, so equality also shows that the split
    // into parts leaves no trace in the bytes.
    KeyedAead(key).seal(c.nonce, c.ad, {joined}, expected);
    // Text already in the buffer shows that seal appends and does not overwrite.
    Bytes sealed = "kept";
    // The parts are passed as a braced list, whose length is fixed in the source, so the vector is
    // spread by its size. A case needs one, two or four parts, as the last branch reads up to
    // index 3.
    if (c.parts.size() == 1) keyed.seal(c.nonce, c.ad, {c.parts[0]}, sealed);
    else if (c.parts.size() == 2) keyed.seal(c.nonce, c.ad, {c.parts[0], c.parts[1]}, sealed);
    else keyed.seal(c.nonce, c.ad, {c.parts[0], c.parts[1], c.parts[2], c.parts[3]}, sealed);
    EXPECT_EQ(sealed, "kept" + expected);
    // A forged message fails, and the context still opens the next one.
    Bytes forged = expected;
    // The last byte belongs to the tag, so the ciphertext itself is intact here.
    forged.back() ^= 1;
    Bytes out = "kept";
    EXPECT_FALSE(keyed.open(c.nonce, c.ad, forged, out));
    EXPECT_EQ(out, "kept");
    // For the case with the largest nonce, adding 1 wraps to 0, which is still a wrong nonce.
    EXPECT_FALSE(keyed.open(c.nonce + 1, c.ad, expected, out));
    EXPECT_TRUE(keyed.open(c.nonce, c.ad, expected, out));
    EXPECT_EQ(out, "kept" + joined);
  }
  Bytes out;
  // Five bytes cannot hold the 16-byte tag, and subtracting the tag's size from this length would
  // wrap around.
  EXPECT_FALSE(keyed.open(0, "", "short", out));
}

// ChaCha20-Poly1305 straight from OpenSSL, one context per message.
Bytes openssl_seal(const Key32& key, std::uint64_t nonce, std::string_view ad, std::string_view plain) {
  unsigned char iv[12] = {};
  // The 12-byte nonce is four zero bytes and then the number with its low byte first: 0x0102 gives
  // iv[4] = 2 and iv[5] = 1.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(nonce >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The order matters to OpenSSL: key and nonce, associated data through an update with no output
  // buffer, plaintext, final, and only then the tag. The chain stops at the first step that fails.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, dst + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, dst + plain.size()) == 1;
  // A failed step only ends the chain above, so the context is freed either way before the result
  // is checked.
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// libgcrypt's calls must give OpenSSL's bytes for every length, including
// those where the key stream crosses a block or a pair of blocks, for any
// split of the parts, data length and nonce (both words of it), and must
// refuse any changed byte.
TEST(RemoteCrypto, ShortMessagesSealAndOpenAsOpenSslDoes) {
  // A fixed seed gives the same data in each run, so a failure at some length can be repeated. It
  // must not be zero, since this xorshift would then return zero forever.
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  for (std::size_t n = 0; n <= 2 * short_aead_bytes + 70; ++n) {
    SCOPED_TRACE(n);
    Key32 key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(next());
    std::string plain(n, '\0'), ad(next() % 96, '\0');
    for (auto& c : plain) c = static_cast<char>(next());
    for (auto& c : ad) c = static_cast<char>(next());
    // Every third length uses the small number n, whose upper 32 bits are zero; the others use all
    // 64 bits.
    const std::uint64_t nonce = n % 3 == 0 ? n : next();
    // The modulus n + 1 lets the cut fall on 0 or on n, so either part may be empty.
    const std::size_t cut = n == 0 ? 0 : next() % (n + 1);
    const Bytes expected = openssl_seal(key, nonce, ad, plain);
    ShortAead aead(key);
    Bytes sealed = "kept";
    aead.seal(nonce, ad, {std::string_view(plain).substr(0, cut), std::string_view(plain).substr(cut)}, sealed);
    ASSERT_EQ(sealed, "kept" + expected);
    Bytes opened = "kept";
    ASSERT_TRUE(aead.open(nonce, ad, expected, opened));
    EXPECT_EQ(opened, "kept" + plain);
    // Through KeyedAead, whichever code the length picks.
    KeyedAead keyed(key);
    Bytes through;
    keyed.seal(nonce, ad, {plain}, through);
    EXPECT_EQ(through, expected);
    // A fragment's header apart, its payload appended.
    if (n > 0) {
      // The first plaintext byte goes to first and the others are appended to rest. An empty
      // message has no first byte, hence the condition on n.
      char first = 0;
      Bytes rest = "kept";
      ASSERT_TRUE(keyed.open_split(nonce, ad, expected, first, rest));
      EXPECT_EQ(first, plain[0]);
      EXPECT_EQ(rest, "kept" + plain.substr(1));
      Bytes forged = expected;
      // The position may fall in the ciphertext or in the tag, and XOR with 1 changes the byte
      // whatever its value.
      forged[next() % forged.size()] ^= 1;
      rest = "kept";
      EXPECT_FALSE(keyed.open_split(nonce, ad, forged, first, rest));
      // After a refusal only rest is checked; the test promises nothing about first.
      EXPECT_EQ(rest, "kept");
    }
    Bytes changed = expected;
    changed[next() % changed.size()] ^= static_cast<char>(1 << (next() % 8));
    Bytes refused = "kept";
    EXPECT_FALSE(aead.open(nonce, ad, changed, refused));
    EXPECT_EQ(refused, "kept");
    // Bit 40 lies in the upper word of the nonce, so code that ignored that word would wrongly
    // accept the message.
    EXPECT_FALSE(aead.open(nonce ^ (1ull << 40), ad, expected, refused));
    EXPECT_FALSE(aead.open(nonce, ad + "x", expected, refused));
    EXPECT_EQ(refused, "kept");
  }
  Bytes out;
  // One byte short of a tag. The shortest message that can open has 16 bytes, the seal of an empty
  // text.
  EXPECT_FALSE(ShortAead(Key32{}).open(0, "", std::string(15, 'x'), out));
}

TEST(RemoteKeys, KnownKeyHasItsKeyTextAndFingerprint) {
  Identity id = Identity::from_private_key(counting_key());
  // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding; the last one
  // carries 4 bits of the key and two zero bits.
  EXPECT_EQ(encode_key(id.public_key), "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8");
  EXPECT_EQ(fingerprint(id.public_key), "baff-e726-d961-dc5d");
  EXPECT_EQ(decode_key("j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8"), id.public_key);
  // In turn: padding, a missing character, spare bits that are not zero, and a character outside
  // the URL-safe alphabet. The final 8 stands for 111100 and 9 for 111101; both carry the same key
  // bits, but a key may have only one spelling.
  for (std::string_view bad : {"j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8=", "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF",
                               "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF9", "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF+"})
    EXPECT_FALSE(decode_key(bad)) << bad;
}

TEST(RemoteKeys, TextsHaveTheirShapeForAnyKey) {
  for (int round = 0; round < 64; ++round) {
    Key32 k{};
    ASSERT_TRUE(random_bytes(k));
    std::string text = encode_key(k);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    std::string fp = fingerprint(k);
    // Four groups of four digits and three dashes make 19 characters, which puts the dashes at 4,
    // 9 and 14.
    ASSERT_EQ(fp.size(), 19u);
    for (std::size_t i = 0; i < fp.size(); ++i) {
      if (i == 4 || i == 9 || i == 14)
        EXPECT_EQ(fp[i], '-');
      else
        EXPECT_TRUE((fp[i] >= '0' && fp[i] <= '9') || (fp[i] >= 'a' && fp[i] <= 'f')) << fp;
    }
  }
}

class IdentityFile : public ::testing::Test {
protected:
  test::TempDir dir;
  std::filesystem::path path() const { return identity_path(dir.path()); }
  void write(std::string_view text) {
    std::filesystem::create_directories(path().parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test loads it.
    std::ofstream(path(), std::ios::binary) << text;
  }
};

TEST_F(IdentityFile, AFreshFolderGetsOneKeyStoredPrivately) {
  auto first = Identity::load_or_create(dir.path());
  ASSERT_TRUE(first) << first.error().text();
  // The second call must read the stored key; making another would break the equality below.
  auto second = Identity::load_or_create(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->public_key, x25519_public(first->private_key));
  auto text = fs::read_file(path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, to_hex(as_view(first->private_key)) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write, because the file holds
  // the private key as plain hex.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityFile, SpellingsOfTheDigitsLoadTheSameKey) {
  std::string lower = to_hex(as_view(counting_key()));
  std::string upper = lower;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {lower, upper, lower + "\n", "  " + lower, lower + "\r\n"}) {
    write(text);
    auto id = Identity::load_or_create(dir.path());
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->private_key, counting_key());
  }
}

TEST_F(IdentityFile, ADamagedKeyIsReportedAndNeverReplaced) {
  std::string good = to_hex(as_view(counting_key()));
  // One digit too few, one too many, a letter that is no hex digit, and a two-byte character in
  // place of two digits, which keeps the length at 64 bytes so that a length check alone cannot
  // catch it.
  for (const std::string& text : {good.substr(0, 63), good + "0", "g" + good.substr(1), "\xc3\xa9" + good.substr(2)}) {
    write(text);
    auto id = Identity::load_or_create(dir.path());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), "io: " + path().string() + " is not a remote identity key");
    // A new key written over a damaged one would change the host's identity for devices that know
    // its public key.
    EXPECT_EQ(*fs::read_file(path()), text);
  }
}

TEST_F(IdentityFile, AFolderInThePlaceOfTheFileIsAnIoError) {
  // Makes a folder at the key's own path, so that reading fails for another reason than a missing
  // file and no new key may be created.
  std::filesystem::create_directories(path());
  auto id = Identity::load_or_create(dir.path());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().text().starts_with("io: ")) << id.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(path()));
}

}  // namespace
}  // namespace tessarin::remote
