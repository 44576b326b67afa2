#include "remote/short_aead.hpp"

#include <cstring>
#include <stdexcept>

#include <gcrypt.h>

namespace tessarin::remote {
namespace {

constexpr std::size_t tag_bytes = 16;
constexpr std::size_t nonce_size = 12;

void nonce_bytes(std::uint64_t n, unsigned char out[nonce_size]) {
  std::memset(out, 0, nonce_size);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}

unsigned char* bytes_of(std::string& s, std::size_t at) { return reinterpret_cast<unsigned char*>(s.data() + at); }

// A failure on well-formed input is a broken library.
void check(gcry_error_t e, const char* what) {
  if (e != 0) throw std::runtime_error(std::string("libgcrypt ") + what + ": " + gcry_strerror(e));
}

// libgcrypt wants its version checked before any other call; the check
// initialises it once, and is safe from several threads.
void ensure_gcrypt() {
  static const bool ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
  if (!ready) throw std::runtime_error("libgcrypt is older than the headers it was built with");
}

}  // namespace

ShortAead::ShortAead(const std::array<std::uint8_t, 32>& key) {
  ensure_gcrypt();
  gcry_cipher_hd_t handle = nullptr;
  check(gcry_cipher_open(&handle, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0), "open");
  if (gcry_error_t e = gcry_cipher_setkey(handle, key.data(), key.size()); e != 0) {
    gcry_cipher_close(handle);
    check(e, "setkey");
  }
  handle_ = handle;
}

// Closing wipes the key and the state.
ShortAead::~ShortAead() { gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_)); }

void ShortAead::start(std::uint64_t nonce, std::string_view ad) {
  auto* h = static_cast<gcry_cipher_hd_t>(handle_);
  unsigned char iv[nonce_size];
  nonce_bytes(nonce, iv);
  check(gcry_cipher_setiv(h, iv, nonce_size), "setiv");
  if (!ad.empty()) check(gcry_cipher_authenticate(h, ad.data(), ad.size()), "authenticate");
}

void ShortAead::seal(std::uint64_t nonce, std::string_view ad, std::initializer_list<std::string_view> parts,
                     std::string& out) {
  auto* h = static_cast<gcry_cipher_hd_t>(handle_);
  const std::size_t base = out.size();
  for (auto part : parts) out.append(part);
  const std::size_t total = out.size() - base;
  out.resize(out.size() + tag_bytes);
  start(nonce, ad);
  // Sealed in place: no input buffer means the output is the input.
  if (total > 0) check(gcry_cipher_encrypt(h, bytes_of(out, base), total, nullptr, 0), "encrypt");
  check(gcry_cipher_gettag(h, bytes_of(out, base + total), tag_bytes), "gettag");
}

bool ShortAead::open_into(std::uint64_t nonce, std::string_view ad, std::string_view sealed, std::string& out,
                          std::size_t at) {
  auto* h = static_cast<gcry_cipher_hd_t>(handle_);
  const std::size_t body = sealed.size() - tag_bytes;
  start(nonce, ad);
  if (body > 0) check(gcry_cipher_decrypt(h, bytes_of(out, at), body, sealed.data(), body), "decrypt");
  if (gcry_cipher_checktag(h, sealed.data() + body, tag_bytes) == 0) return true;
  // The text of a forged message is not left in the buffer's spare room.
  std::memset(bytes_of(out, at), 0, body);
  out.resize(at);
  return false;
}

bool ShortAead::open(std::uint64_t nonce, std::string_view ad, std::string_view sealed, std::string& out) {
  if (sealed.size() < tag_bytes) return false;
  const std::size_t base = out.size();
  out.resize(base + sealed.size() - tag_bytes);
  return open_into(nonce, ad, sealed, out, base);
}

bool ShortAead::open_split(std::uint64_t nonce, std::string_view ad, std::string_view sealed, char& first,
                           std::string& out) {
  if (sealed.size() < tag_bytes + 1) return false;
  const std::size_t base = out.size();
  out.resize(base + sealed.size() - tag_bytes);
  if (!open_into(nonce, ad, sealed, out, base)) return false;
  // A short body: moving it down past its first byte costs less than a
  // second call of the cipher.
  first = out[base];
  out.erase(base, 1);
  return true;
}

}  // namespace tessarin::remote
