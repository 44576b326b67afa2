// The ChaCha20 cipher (RFC 8439, 2.4) over a short buffer, two blocks at a
// time with the pair's rounds interleaved in vector registers. One block's
// twenty rounds are a single chain of dependent steps, so a second block
// beside it costs little more than the first: the short AEAD, whose
// smallest message already takes two blocks (Poly1305's key and the text),
// pays for one. libsodium's stream call runs short inputs block after
// block.
//
// A pure function; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessarin::remote {

// XORs `data` in place with the key stream of `key` and the 96-bit
// `nonce`, from block `counter` on.
void chacha20_xor(const std::array<std::uint8_t, 32>& key, const std::uint8_t nonce[12], std::uint32_t counter,
                  std::uint8_t* data, std::size_t bytes);

}  // namespace tessarin::remote
