#include "remote/short_aead.hpp"

#include <cstring>
#include <stdexcept>

#include <sodium.h>

#include "remote/chacha20.hpp"

namespace tessarin::remote {
namespace {

constexpr std::size_t tag_bytes = crypto_aead_chacha20poly1305_ietf_ABYTES;
static_assert(tag_bytes == 16);

void nonce_bytes(std::uint64_t n, unsigned char out[crypto_aead_chacha20poly1305_ietf_NPUBBYTES]) {
  std::memset(out, 0, crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s, std::size_t at) { return reinterpret_cast<unsigned char*>(s.data() + at); }

// libsodium picks its implementation on first use; sodium_init is
// idempotent and safe from several threads.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

// Opens `sealed` into `dst` (room for its body); false when the tag fails.
bool open_into(const std::array<std::uint8_t, 32>& key, std::uint64_t nonce, std::string_view ad,
               std::string_view sealed, unsigned char* dst) {
  unsigned char iv[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
  nonce_bytes(nonce, iv);
  const std::size_t body = sealed.size() - tag_bytes;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(dst, nullptr, bytes_of(sealed), body,
                                                            bytes_of(sealed) + body, bytes_of(ad), ad.size(), iv,
                                                            key.data()) == 0;
}

// A message of at most short_aead_bytes with a short associated text (a
// handshake hash) takes one pass of the cipher, its blocks two at a time
// (chacha20.hpp), and one call of Poly1305 on a single buffer: libsodium's
// AEAD calls run the cipher's blocks one after the other, its key block in
// a call of its own, and feed Poly1305 piece by piece.
constexpr std::size_t block_bytes = 64;
constexpr std::size_t max_ad_bytes = 64;

constexpr std::size_t padded(std::size_t n) { return (n + 15) / 16 * 16; }

bool one_pass(std::string_view ad, std::size_t body) { return body <= short_aead_bytes && ad.size() <= max_ad_bytes; }

// The key stream's first block keys Poly1305 and the message follows it
// from the block counter 1, as RFC 8439 lays it out: the cipher over the
// zero block and the message gives both.
struct OnePass {
  OnePass(const std::array<std::uint8_t, 32>& key, std::uint64_t nonce, std::size_t body) : key(key), n(body) {
    nonce_bytes(nonce, iv);
    std::memset(stream, 0, block_bytes);
  }
  ~OnePass() { sodium_memzero(stream, block_bytes + n); }
  OnePass(const OnePass&) = delete;
  OnePass& operator=(const OnePass&) = delete;

  unsigned char* message() { return stream + block_bytes; }
  void run() { chacha20_xor(key, iv, 0, stream, block_bytes + n); }
  // Poly1305 of ad, its padding, the ciphertext, its padding and both
  // lengths, keyed by the first half of the key block.
  void tag(std::string_view ad, const unsigned char* ciphertext, unsigned char out[tag_bytes]) const {
    unsigned char mac[padded(max_ad_bytes) + padded(short_aead_bytes) + 16];
    const std::size_t at = padded(ad.size());
    const std::size_t lengths = at + padded(n);
    std::memset(mac, 0, lengths);
    if (!ad.empty()) std::memcpy(mac, ad.data(), ad.size());
    if (n > 0) std::memcpy(mac + at, ciphertext, n);
    for (int i = 0; i < 8; ++i) {
      mac[lengths + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(ad.size()) >> (8 * i));
      mac[lengths + 8 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (8 * i));
    }
    crypto_onetimeauth_poly1305(out, mac, lengths + 16, stream);
  }

  const std::array<std::uint8_t, 32>& key;
  const std::size_t n;
  unsigned char iv[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
  unsigned char stream[block_bytes + short_aead_bytes];
};

}  // namespace

ShortAead::ShortAead(const std::array<std::uint8_t, 32>& key) : key_(key) { ensure_sodium(); }

ShortAead::~ShortAead() { sodium_memzero(key_.data(), key_.size()); }

void ShortAead::seal(std::uint64_t nonce, std::string_view ad, std::initializer_list<std::string_view> parts,
                     std::string& out) const {
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  const std::size_t base = out.size();
  if (one_pass(ad, total)) {
    OnePass pass(key_, nonce, total);
    std::size_t at = 0;
    for (auto part : parts) {
      if (!part.empty()) std::memcpy(pass.message() + at, part.data(), part.size());
      at += part.size();
    }
    pass.run();
    out.resize(base + total + tag_bytes);
    if (total > 0) std::memcpy(bytes_of(out, base), pass.message(), total);
    pass.tag(ad, pass.message(), bytes_of(out, base + total));
    return;
  }
  for (auto part : parts) out.append(part);
  out.resize(out.size() + tag_bytes);
  unsigned char iv[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
  nonce_bytes(nonce, iv);
  // Sealed in place: libsodium takes the plaintext and the ciphertext at
  // the same address.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(bytes_of(out, base), bytes_of(out, base + total), nullptr,
                                                     bytes_of(out, base), total, bytes_of(ad), ad.size(), nullptr, iv,
                                                     key_.data());
}

bool ShortAead::open(std::uint64_t nonce, std::string_view ad, std::string_view sealed, std::string& out) const {
  if (sealed.size() < tag_bytes) return false;
  const std::size_t base = out.size();
  const std::size_t body = sealed.size() - tag_bytes;
  if (one_pass(ad, body)) return open_one_pass(nonce, ad, sealed, nullptr, out);
  out.resize(base + body);
  if (open_into(key_, nonce, ad, sealed, bytes_of(out, base))) return true;
  out.resize(base);
  return false;
}

bool ShortAead::open_split(std::uint64_t nonce, std::string_view ad, std::string_view sealed, char& first,
                           std::string& out) const {
  if (sealed.size() < tag_bytes + 1) return false;
  const std::size_t base = out.size();
  const std::size_t body = sealed.size() - tag_bytes;
  if (one_pass(ad, body)) {
    char header = 0;
    if (!open_one_pass(nonce, ad, sealed, &header, out)) return false;
    first = header;
    return true;
  }
  out.resize(base + body);
  if (!open_into(key_, nonce, ad, sealed, bytes_of(out, base))) {
    out.resize(base);
    return false;
  }
  // A short body: moving it down past its first byte costs less than a
  // second pass of the cipher.
  first = out[base];
  out.erase(base, 1);
  return true;
}

bool ShortAead::open_one_pass(std::uint64_t nonce, std::string_view ad, std::string_view sealed, char* first,
                              std::string& out) const {
  const std::size_t body = sealed.size() - tag_bytes;
  OnePass pass(key_, nonce, body);
  if (body > 0) std::memcpy(pass.message(), sealed.data(), body);
  pass.run();
  unsigned char tag[tag_bytes];
  pass.tag(ad, bytes_of(sealed), tag);
  if (crypto_verify_16(tag, bytes_of(sealed) + body) != 0) return false;
  const std::size_t skip = first ? 1 : 0;
  if (first) *first = static_cast<char>(pass.message()[0]);
  out.append(reinterpret_cast<const char*>(pass.message()) + skip, body - skip);
  return true;
}

}  // namespace tessarin::remote
