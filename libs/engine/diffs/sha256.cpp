/*
 * Hashes bytes through OpenSSL's EVP interface: the constructor starts the digest, update feeds it
 * in any number of pieces, and hex ends it.
 */
#include "engine/diffs/sha256.hpp"

#include <array>

#include <openssl/evp.h>

namespace tessarin::engine::diffs {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
// Defined here because unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;

Sha256& Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
  return *this;
}

// Finalizes the digest, so call it once, after the last update.
std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_->md, digest.data(), &size);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High four bits first: 0x3a becomes "3a".
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return Sha256().update(bytes).hex(); }

}  // namespace tessarin::engine::diffs
