// SHA-256 over OpenSSL's EVP interface: the one digest of content hashes,
// checksums and fingerprints, as raw bytes or as 64 lowercase hexadecimal
// digits.
//
// The free functions keep no state and may run on any thread at once. A
// Sha256 belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tessarin::bytes {

using Sha256Digest = std::array<unsigned char, 32>;

// A digest fed piece by piece. `digest()` and `hex()` finish it: feed a
// new Sha256 for the next digest.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  Sha256& update(const void* data, std::size_t size);
  Sha256& update_byte(char byte) { return update(&byte, 1); }
  Sha256Digest digest();
  std::string hex();

private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Two lowercase hexadecimal digits per byte.
std::string lower_hex(std::span<const unsigned char> bytes);

}  // namespace tessarin::bytes
