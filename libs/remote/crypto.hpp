// The primitives of the remote link, each a thin call into OpenSSL 3 (or
// libgcrypt, for the AEAD of short messages):
// X25519, ChaCha20-Poly1305 (Noise's nonce layout), BLAKE2s-256, HKDF over
// HMAC-BLAKE2s, and the operating system's random source.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "remote/error.hpp"
#include "remote/short_aead.hpp"

namespace tessarin::remote {

using Key32 = std::array<std::uint8_t, 32>;
using Bytes = std::string;  // raw bytes

inline std::string_view as_view(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// BLAKE2s-256 over the parts in order, as one continuous input.
Key32 hash_parts(std::initializer_list<std::string_view> parts);
// Lowercase hexadecimal, two digits per byte.
std::string to_hex(std::string_view bytes);

// Fills `out` from the operating system's random source.
RemoteResult<void> random_bytes(std::span<std::uint8_t> out);

// The X25519 public key of a private scalar (clamped by the primitive).
Key32 x25519_public(const Key32& private_key);
// The shared secret; an all-zero result (a low-order peer key) is refused.
RemoteResult<Key32> x25519(const Key32& private_key, const Key32& peer_public);

// A private X25519 key held by OpenSSL, so that repeated agreements with it
// do not rebuild it (building one computes its public key). Move-only.
class X25519Key {
public:
  static X25519Key from_private(const Key32& private_key);
  X25519Key(X25519Key&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  X25519Key& operator=(X25519Key&& other) noexcept;
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  ~X25519Key();

  Key32 public_key() const;
  RemoteResult<Key32> agree(const Key32& peer_public) const;

private:
  explicit X25519Key(void* key) : key_(key) {}
  void* key_;  // EVP_PKEY
};

// ChaCha20-Poly1305 under one key, with Noise's 96-bit nonce: 4 zero
// bytes, then `nonce` little-endian. The tag (16 bytes) follows the
// ciphertext. Short messages (most of a link's) take ShortAead,
// libgcrypt's handle keyed once, whose cost is the cipher's alone; longer
// ones OpenSSL's contexts, keyed once, so that each message sets only its
// nonce. One user at a time.
class KeyedAead {
public:
  explicit KeyedAead(const Key32& key);
  ~KeyedAead();
  KeyedAead(const KeyedAead&) = delete;
  KeyedAead& operator=(const KeyedAead&) = delete;

  // Appends the sealed concatenation of `parts` (not joined first).
  void seal(std::uint64_t nonce, std::string_view ad, std::initializer_list<std::string_view> parts, Bytes& out);
  // Appends the plaintext; false (nothing appended) when authentication
  // fails.
  bool open(std::uint64_t nonce, std::string_view ad, std::string_view sealed, Bytes& out);
  // The same with the plaintext's first byte put in `first` and only the
  // rest appended (a fragment's header, its payload straight into the
  // envelope); `sealed` holds at least one byte besides its tag.
  bool open_split(std::uint64_t nonce, std::string_view ad, std::string_view sealed, char& first, Bytes& out);

private:
  bool open_long(std::uint64_t nonce, std::string_view ad, std::string_view sealed, char* first, Bytes& out);

  ShortAead short_;
  void* seal_ctx_;  // EVP_CIPHER_CTX, keyed for sealing
  void* open_ctx_;  // EVP_CIPHER_CTX, keyed for opening
};

// HKDF with HMAC-BLAKE2s, salt `chaining_key`, no info: `count` (2 or 3)
// outputs of 32 bytes.
std::array<Key32, 3> hkdf(const Key32& chaining_key, std::string_view input, int count);

}  // namespace tessarin::remote
