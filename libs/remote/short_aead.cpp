#include "remote/short_aead.hpp"

#include <cstring>
#include <stdexcept>

#include <sodium.h>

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

}  // namespace

ShortAead::ShortAead(const std::array<std::uint8_t, 32>& key) : key_(key) { ensure_sodium(); }

ShortAead::~ShortAead() { sodium_memzero(key_.data(), key_.size()); }

void ShortAead::seal(std::uint64_t nonce, std::string_view ad, std::initializer_list<std::string_view> parts,
                     std::string& out) const {
  const std::size_t base = out.size();
  for (auto part : parts) out.append(part);
  const std::size_t total = out.size() - base;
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
  out.resize(base + sealed.size() - tag_bytes);
  if (open_into(key_, nonce, ad, sealed, bytes_of(out, base))) return true;
  out.resize(base);
  return false;
}

bool ShortAead::open_split(std::uint64_t nonce, std::string_view ad, std::string_view sealed, char& first,
                           std::string& out) const {
  if (sealed.size() < tag_bytes + 1) return false;
  const std::size_t base = out.size();
  const std::size_t body = sealed.size() - tag_bytes;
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

}  // namespace tessarin::remote
