/*
 * Computes SHA-256 through OpenSSL, either in one call or fed in pieces through a context that the
 * Sha256 object owns. Both ways use one shared algorithm handle, and both hex forms pass the raw
 * digest through the same formatter.
 */
#include "base/bytes/sha256.hpp"

#include <openssl/evp.h>

namespace tessarin::bytes {
namespace {

// Fetched once: the implicit fetch behind EVP_sha256() takes a shared lock
// on every digest.
const EVP_MD* sha256_md() {
  // A function static is initialised once even when threads race here; the handle is never freed.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, sha256_md(), nullptr); }
Sha256::~Sha256() = default;

Sha256& Sha256::update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }

Sha256& Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_->md, data, size);
  return *this;
}

Sha256Digest Sha256::digest() {
  Sha256Digest out{};
  unsigned int size = 0;
  // Finalising ends the context and nothing here starts it again, so one object yields one digest,
  // through digest() or hex().
  EVP_DigestFinal_ex(ctx_->md, out.data(), &size);
  return out;
}

std::string Sha256::hex() { return lower_hex(digest()); }

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, sha256_md(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256(bytes)); }

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High four bits first: byte 175 gives 10 and 15, written "af".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace tessarin::bytes
