/*
 * Writes real runner.json and runner-key files into a temp folder and checks what
 * RunnerIdentity::load makes of them. make_keys encodes freshly generated Ed25519 keys in three
 * ways, and v2_doc assembles by hand the two that carry a public half. load answers in two layers:
 * an outer result that fails when the config or key can't be used, and an inner optional that is
 * empty when there is no runner.json. The tests check the outer layer before looking into the
 * inner one.
 */
#include "engine/lifetime/runner_identity.hpp"

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "support.hpp"

namespace tessarin::engine {
namespace {

using testing::TempDir;

// All three hold the same private seed, so they differ just in the public half: matching, absent,
// or taken from a second key.
struct KeyDocs {
  std::string v2;        // seed and public key
  std::string v1;        // what OpenSSL writes: no public key
  std::string v2_wrong;  // another key's public half
};

std::string raw_public(EVP_PKEY* key) {
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  EVP_PKEY_get_raw_public_key(key, pub, &len);
  return std::string(reinterpret_cast<char*>(pub), len);
}

// The header bytes are fixed, so seed and pub must be 32 bytes each: 16 + 32 + 3 + 32 = 83 in all.
std::string v2_doc(const std::string& seed, const std::string& pub) {
  // RFC 8410's OneAsymmetricKey, version 1 (v2), with the public key as [1].
  std::string der = "\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20";
  der.resize(16);
  der += seed;
  // The explicit length 3 keeps the final zero byte, which a plain C string would lose.
  der += std::string("\x81\x21\x00", 3) + pub;
  return der;
}

KeyDocs make_keys() {
  auto gen = [] {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &key);
    return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(key, &EVP_PKEY_free);
  };
  auto a = gen();
  auto b = gen();
  unsigned char seed[32];
  std::size_t len = sizeof seed;
  EVP_PKEY_get_raw_private_key(a.get(), seed, &len);
  std::string s(reinterpret_cast<char*>(seed), 32);
  KeyDocs docs;
  docs.v2 = v2_doc(s, raw_public(a.get()));
  docs.v2_wrong = v2_doc(s, raw_public(b.get()));
  // A null pointer makes i2d_PrivateKey allocate the buffer, so it is copied and then released
  // with OPENSSL_free.
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(a.get(), &out);
  docs.v1 = std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return docs;
}

// The "extra" field shows that unknown fields are accepted, since a successful load uses this
// text.
const std::string config = R"({"orgId":"o","userId":"u","deviceId":"d","edgeUrl":"https://e/","extra":1})";

// Without runner.json the key is not judged: junk in it causes no error.
TEST(RunnerIdentity, AbsentWithoutRunnerJsonEvenWithAKey) {
  TempDir dir;
  testing::write_text(dir.path() / "runner-key", "junk");
  auto id = RunnerIdentity::load(dir.path());
  ASSERT_TRUE(id);
  EXPECT_FALSE(*id);
}

TEST(RunnerIdentity, LoadsAVersion2KeyWhosePublicHalfMatches) {
  TempDir dir;
  auto keys = make_keys();
  testing::write_text(dir.path() / "runner.json", config);
  testing::write_text(dir.path() / "runner-key", keys.v2);
  auto id = RunnerIdentity::load(dir.path());
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(*id);
  EXPECT_EQ((*id)->config.org_id, "o");
  EXPECT_EQ((*id)->config.edge_url, "https://e/");
}

TEST(RunnerIdentity, RejectsEveryUnusableFileWithItsMessage) {
  auto keys = make_keys();
  // nullopt means that the file is not written at all.
  struct Case {
    std::optional<std::string> config, key;
    std::string starts_with;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {R"({"orgId":"o","userId":"u","deviceId":"d"})", keys.v2, "invalid runner identity ",
       "runner.json: missing field `edgeUrl`"},
      {R"({"orgId":"o","orgId":"o","userId":"u","deviceId":"d","edgeUrl":"x"})", keys.v2, "invalid runner identity ",
       "duplicate field `orgId`"},
      {config, std::nullopt, "runner key ",
       "runner-key is unreadable (No such file or directory (os error 2)); this Cloud device must be re-provisioned"},
      {config, keys.v1, "invalid runner key: ", ""},
      {config, keys.v2_wrong, "invalid runner key: ", "does not match"},
      {config, std::string("\x30\x03\x02\x01\x01", 5), "invalid runner key: ", ""},
  };
  for (const auto& c : cases) {
    // A new folder per case, so no file of an earlier case is left to be read.
    TempDir dir;
    if (c.config) testing::write_text(dir.path() / "runner.json", *c.config);
    if (c.key) testing::write_text(dir.path() / "runner-key", *c.key);
    auto id = RunnerIdentity::load(dir.path());
    ASSERT_FALSE(id) << c.starts_with;
    const auto& m = id.error().message();
    // rfind from position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(m.rfind(c.starts_with, 0), 0u) << m;
    EXPECT_NE(m.find(c.contains), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace tessarin::engine
