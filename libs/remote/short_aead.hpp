// ChaCha20-Poly1305 (RFC 8439) of short messages through libgcrypt, its
// cipher handle keyed once: for the link's small envelopes OpenSSL's EVP
// calls cost several times the cipher itself (each message sets its nonce,
// reads its tag and checks its state through the provider's parameter
// tables), while its vector code only pays on long ones; libsodium's
// one-shot calls cost a tenth more than libgcrypt's on the link's messages.
// The same bytes as KeyedAead's, which picks one or the other by length
// (short_aead_bytes). Noise's 96-bit nonce: 4 zero bytes, then `nonce`
// little-endian. One user at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tessarin::remote {

// Messages up to this many bytes take libgcrypt; longer ones OpenSSL.
inline constexpr std::size_t short_aead_bytes = 192;

class ShortAead {
public:
  explicit ShortAead(const std::array<std::uint8_t, 32>& key);
  ~ShortAead();
  ShortAead(const ShortAead&) = delete;
  ShortAead& operator=(const ShortAead&) = delete;

  // Appends the sealed concatenation of `parts` (its tag last).
  void seal(std::uint64_t nonce, std::string_view ad, std::initializer_list<std::string_view> parts,
            std::string& out);
  // Appends the plaintext; false (nothing appended) when authentication
  // fails or `sealed` is shorter than a tag.
  bool open(std::uint64_t nonce, std::string_view ad, std::string_view sealed, std::string& out);
  // The same with the plaintext's first byte (a fragment's header) put in
  // `first` and only the rest appended; `sealed` holds at least one byte
  // besides its tag.
  bool open_split(std::uint64_t nonce, std::string_view ad, std::string_view sealed, char& first,
                  std::string& out);

private:
  // Sets the nonce and takes in the associated text.
  void start(std::uint64_t nonce, std::string_view ad);
  // Opens `sealed` onto `out` from `at` (room for its body made); on a
  // failure `out` is cut back to `at`.
  bool open_into(std::uint64_t nonce, std::string_view ad, std::string_view sealed, std::string& out,
                 std::size_t at);

  void* handle_ = nullptr;  // gcry_cipher_hd_t, keyed
};

}  // namespace tessarin::remote
