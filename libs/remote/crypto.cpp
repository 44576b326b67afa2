/*
 * Wraps OpenSSL's hashing, X25519, ChaCha20-Poly1305, HKDF and random source behind fixed-size
 * keys and byte strings. Failures take three routes: `broken` throws where only the library can be
 * at fault, random bytes and key agreement return a RemoteError, and opening a message that does
 * not authenticate returns false. Algorithm objects are fetched once and shared by later calls,
 * while a KeyedAead holds one keyed context per direction and is changed by use. Its messages are
 * split by plaintext length between `short_` and those contexts.
 */
#include "remote/crypto.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace tessarin::remote {
namespace {

// These deleters let unique_ptr release OpenSSL objects on early returns and when `broken` throws.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

// Takes the oldest entry of the thread's error queue and drops the rest, so that a later failure
// does not report a stale cause. An empty queue gives code 0 and the generic text.
std::string openssl_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "OpenSSL failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A failure of a primitive on well-formed input is a broken library.
[[noreturn]] void broken(const char* what) { throw std::runtime_error(std::string(what) + ": " + openssl_text()); }

// Fetched once: OpenSSL 3 would otherwise look the implementation up again
// on every init.
const EVP_MD* blake2s() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return fetched ? fetched : EVP_blake2s256();
  }();
  return md;
}

// Held for the life of the process, like the digest above; if the fetch yields nothing, the
// built-in cipher object stands in.
const EVP_CIPHER* chacha() {
  static const EVP_CIPHER* c = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return fetched ? fetched : EVP_chacha20_poly1305();
  }();
  return c;
}

// The counter sits in bytes 4 to 11, lowest byte first: n = 0x0102 gives out[4] = 0x02, out[5] =
// 0x01 and zeros elsewhere.
void nonce_bytes(std::uint64_t n, unsigned char out[12]) {
  std::memset(out, 0, 12);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}

const auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Part boundaries leave no trace in the digest: {"ab", "c"} hashes the same as {"a", "bc"}.
Key32 hash_parts(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2s(), nullptr) != 1) broken("blake2s");
  for (auto part : parts)
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) broken("blake2s");
  Key32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) broken("blake2s");
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before `digits`; 0xAF gives 10 and 15, hence
  // "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

RemoteResult<void> random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return remote_fail(RemoteError::noise(openssl_text()));
  return {};
}

X25519Key X25519Key::from_private(const Key32& private_key) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
  if (!key) broken("x25519");
  return X25519Key(key);
}

// Without the self check, the key would be freed and the dangling pointer then stored back.
X25519Key& X25519Key::operator=(X25519Key&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

// A moved-from key holds null, which EVP_PKEY_free ignores.
X25519Key::~X25519Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

Key32 X25519Key::public_key() const {
  Key32 out{};
  std::size_t len = out.size();
  // `len` goes in as the room available and comes back as the bytes written, so any size but 32
  // counts as a failure.
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), out.data(), &len) != 1 || len != out.size())
    broken("x25519");
  return out;
}

// Errors are returned rather than thrown, since the outcome depends on the peer's key: a low-order
// one makes the derivation itself fail.
RemoteResult<Key32> X25519Key::agree(const Key32& peer_public) const {
  std::unique_ptr<EVP_PKEY, PkeyFree> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!theirs) return remote_fail(RemoteError::noise(openssl_text()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr));
  Key32 out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return remote_fail(RemoteError::noise("key agreement failed: " + openssl_text()));
  return out;
}

Key32 x25519_public(const Key32& private_key) { return X25519Key::from_private(private_key).public_key(); }

RemoteResult<Key32> x25519(const Key32& private_key, const Key32& peer_public) {
  return X25519Key::from_private(private_key).agree(peer_public);
}

// The key is set here with no nonce; `seal` and `open_long` later supply just the nonce, which
// keeps the key in place.
KeyedAead::KeyedAead(const Key32& key)
    : short_(key), seal_ctx_(EVP_CIPHER_CTX_new()), open_ctx_(EVP_CIPHER_CTX_new()) {
  auto* s = static_cast<EVP_CIPHER_CTX*>(seal_ctx_);
  auto* o = static_cast<EVP_CIPHER_CTX*>(open_ctx_);
  if (!s || !o || EVP_EncryptInit_ex(s, chacha(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(o, chacha(), nullptr, key.data(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so both contexts are freed by hand;
    // freeing a null one does nothing.
    EVP_CIPHER_CTX_free(s);
    EVP_CIPHER_CTX_free(o);
    broken("chacha20-poly1305");
  }
}

KeyedAead::~KeyedAead() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(seal_ctx_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(open_ctx_));
}

// A nonce must not repeat under the same key, and nothing here checks that; the caller has to
// count.
void KeyedAead::seal(std::uint64_t nonce, std::string_view ad, std::initializer_list<std::string_view> parts,
                     Bytes& out) {
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  if (total <= short_aead_bytes) return short_.seal(nonce, ad, parts, out);
  unsigned char iv[12];
  nonce_bytes(nonce, iv);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(seal_ctx_);
  int len = 0;
  std::size_t base = out.size();
  // Growing `out` may move its storage, so on this path neither `ad` nor `parts` may view into it.
  // With 10 bytes already there and parts of 1 and 5000, it grows to 5027: ciphertext from 10, tag
  // from 5011.
  out.resize(base + total + 16);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
  // Passing a null output marks the bytes as associated data, which must go in before the first
  // plaintext.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, u8(ad), static_cast<int>(ad.size())) != 1))
    broken("chacha20-poly1305");
  std::size_t at = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (EVP_EncryptUpdate(ctx, dst + at, &len, u8(part), static_cast<int>(part.size())) != 1)
      broken("chacha20-poly1305");
    at += static_cast<std::size_t>(len);
  }
  // The cipher keeps lengths unchanged, so `at` equals `total` by now; the tag can be read only
  // after the final call.
  if (EVP_EncryptFinal_ex(ctx, dst + at, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, dst + total) != 1)
    broken("chacha20-poly1305");
}

bool KeyedAead::open(std::uint64_t nonce, std::string_view ad, std::string_view sealed, Bytes& out) {
  // Must precede the subtraction below, which would wrap around for input shorter than a tag.
  // Exactly 16 bytes is an empty plaintext and goes on to be authenticated.
  if (sealed.size() < 16) return false;
  if (sealed.size() - 16 <= short_aead_bytes) return short_.open(nonce, ad, sealed, out);
  return open_long(nonce, ad, sealed, nullptr, out);
}

bool KeyedAead::open_split(std::uint64_t nonce, std::string_view ad, std::string_view sealed, char& first,
                           Bytes& out) {
  // One byte more than in `open`, as there must be a plaintext byte for `first`.
  if (sealed.size() < 17) return false;
  if (sealed.size() - 16 <= short_aead_bytes) return short_.open_split(nonce, ad, sealed, first, out);
  return open_long(nonce, ad, sealed, &first, out);
}

// Requires at least 16 bytes in `sealed`, or 17 when `first` is given; `open` and `open_split`
// check this. For 5016 sealed bytes the body is 5000, and with `first` set `out` grows by 4999.
bool KeyedAead::open_long(std::uint64_t nonce, std::string_view ad, std::string_view sealed, char* first,
                          Bytes& out) {
  unsigned char iv[12];
  nonce_bytes(nonce, iv);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(open_ctx_);
  std::size_t body = sealed.size() - 16;
  int len = 0;
  // Held locally until the tag has been verified, so a failed open leaves `first` untouched.
  unsigned char header = 0;
  // The first byte apart when asked for, the rest into `out`.
  const std::size_t skip = first ? 1 : 0;
  std::size_t base = out.size();
  out.resize(base + body - skip);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
  unsigned char tag[16];
  // Copied because the control call takes a non-const pointer.
  std::memcpy(tag, sealed.data() + body, 16);
  // The order matters: nonce, associated data, ciphertext in sequence, then the expected tag,
  // which the final call compares.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, u8(ad), static_cast<int>(ad.size())) == 1) &&
            (skip == 0 || EVP_DecryptUpdate(ctx, &header, &len, u8(sealed), 1) == 1) &&
            (body == skip ||
             EVP_DecryptUpdate(ctx, dst, &len, u8(sealed.substr(skip)), static_cast<int>(body - skip)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, dst + body - skip, &len) == 1;
  // Plaintext was written to `out` before the tag was checked, so it is cut off again. The error
  // queue is cleared to keep this failure out of a later message.
  if (!ok) {
    ERR_clear_error();
    out.resize(base);
    return false;
  }
  if (first) *first = static_cast<char>(header);
  return true;
}

// `count` must not exceed 3, the room in both `out` and `keys`. With 2, 64 bytes are derived and
// the third key stays all zero.
std::array<Key32, 3> hkdf(const Key32& chaining_key, std::string_view input, int count) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) broken("hkdf");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) broken("hkdf");
  char digest[] = "BLAKE2S-256";
  // OpenSSL wants a key even when Noise's input is empty (Split); an empty
  // octet string still needs a readable pointer.
  static const unsigned char empty = 0;
  // The parameters only point at the salt, input and digest name, which must therefore live until
  // the derive call; a length of 0 for the name means it is measured as a C string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(chaining_key.data()),
                                        chaining_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        input.empty() ? static_cast<void*>(const_cast<unsigned char*>(&empty))
                                                      : static_cast<void*>(const_cast<char*>(input.data())),
                                        input.size()),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[96];
  std::size_t len = static_cast<std::size_t>(count) * 32;
  if (EVP_KDF_derive(ctx.get(), out, len, params) != 1) broken("hkdf");
  std::array<Key32, 3> keys{};
  for (int i = 0; i < count; ++i) std::memcpy(keys[i].data(), out + 32 * i, 32);
  // Wipes the stack copy of the derived keys; a plain memset before the return could be optimised
  // away.
  OPENSSL_cleanse(out, sizeof out);
  return keys;
}

}  // namespace tessarin::remote
