// The two Noise handshakes of the remote link,
// Noise_IK_25519_ChaChaPoly_BLAKE2s and Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s:
// cipher, symmetric and handshake states as the Noise framework defines
// them, on the primitives of crypto.hpp, and the pairing PSK.
//
// A handshake state belongs to the task of one connection; not shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/replies/remote_access.hpp"
#include "remote/crypto.hpp"
#include "remote/error.hpp"
#include "remote/identity.hpp"

namespace tessarin::remote {

inline constexpr std::size_t max_noise_message = 65535;

// One direction's key and nonce.
class CipherState {
public:
  void initialize_key(std::optional<Key32> key) {
    key_ = key;
    nonce_ = 0;
    aead_.reset();
  }
  bool has_key() const { return key_.has_value(); }
  std::uint64_t nonce() const { return nonce_; }
  void set_nonce(std::uint64_t n) { nonce_ = n; }
  // Appends the sealed text (the plain text while there is no key).
  RemoteResult<void> encrypt_with_ad(std::string_view ad, std::string_view plain, Bytes& out);
  // A transport message of one header byte and a payload.
  RemoteResult<void> encrypt_fragment(char header, std::string_view payload, Bytes& out);
  RemoteResult<void> decrypt_with_ad(std::string_view ad, std::string_view sealed, Bytes& out);
  // A transport message: its header byte into `header`, its payload
  // appended to `out`.
  RemoteResult<void> decrypt_fragment(std::string_view sealed, char& header, Bytes& out);
  // Noise's REKEY: the new key from the old one at the highest nonce.
  void rekey();

private:
  KeyedAead& aead();

  std::optional<Key32> key_;
  std::uint64_t nonce_ = 0;
  // The key's cipher contexts, made at first use. A copy shares them (a
  // link seals on a copy and keeps it), so copies are used one at a time.
  std::shared_ptr<KeyedAead> aead_;
};

enum class NoisePattern : std::uint8_t { IK, XXpsk3 };

inline constexpr std::string_view ik_protocol = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view xxpsk3_protocol = "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";

struct NoiseConfig {
  NoisePattern pattern = NoisePattern::IK;
  bool initiator = true;
  Key32 static_private{};
  std::string prologue;
  std::optional<Key32> remote_static;  // IK initiator: the known host key
  std::optional<Key32> psk;            // XXpsk3
  // Test hook: a fixed ephemeral private key instead of a random one.
  std::optional<Key32> ephemeral_private;
};

struct TransportState {
  CipherState send;
  CipherState recv;
};

class HandshakeState {
public:
  static RemoteResult<HandshakeState> create(NoiseConfig config);

  bool is_finished() const;
  bool is_my_turn() const;
  // Writes the next message with `payload` into `out`.
  RemoteResult<void> write_message(std::string_view payload, Bytes& out);
  // Reads the next message; its payload goes to `payload`.
  RemoteResult<void> read_message(std::string_view message, Bytes& payload);
  const std::optional<Key32>& remote_static() const { return rs_; }
  bool initiator() const { return config_.initiator; }
  // The transport pair of a finished handshake; fails before the end.
  RemoteResult<TransportState> split();
  // The handshake hash, for tests and channel binding.
  const Key32& handshake_hash() const { return h_; }

private:
  explicit HandshakeState(NoiseConfig config) : config_(std::move(config)) {}
  void mix_hash(std::string_view data);
  void mix_key(std::string_view ikm);
  void mix_key_and_hash(std::string_view ikm);
  RemoteResult<void> encrypt_and_hash(std::string_view plain, Bytes& out);
  RemoteResult<void> decrypt_and_hash(std::string_view sealed, Bytes& out);
  RemoteResult<void> dh_token(char a, char b);

  NoiseConfig config_;
  Key32 ck_{};
  Key32 h_{};
  CipherState cipher_;
  std::optional<X25519Key> s_key_;
  Key32 s_pub_{};
  std::optional<X25519Key> e_key_;
  Key32 e_pub_{};
  std::optional<Key32> re_;
  std::optional<Key32> rs_;
  std::size_t message_index_ = 0;
};

// How a pairing device got the offer.
using PairVia = api::PairingVia;

// The pairing PSK: BLAKE2s over the label, the way, a zero byte and the
// offer's value (the link secret, or the code value as 8 bytes big-endian).
Key32 pairing_psk_from_secret(const Key32& secret);
Key32 pairing_psk_from_code(std::uint64_t code_value);

// The builders of the link's handshake states.
RemoteResult<HandshakeState> known_host_initiator(const Identity& local, std::string prologue, const Key32& host_key);
RemoteResult<HandshakeState> known_host_responder(const Identity& local, std::string prologue);

// A pairing initiator with the host key the device expects (from the
// link; none for a typed code), compared after the handshake.
struct PairingInitiator {
  HandshakeState state;
  std::optional<Key32> expected_host_key;
};
RemoteResult<PairingInitiator> pairing_initiator(const Identity& local, std::string prologue, const Key32& psk,
                                                 std::optional<Key32> expected_host_key);
RemoteResult<HandshakeState> pairing_responder(const Identity& local, std::string prologue, const Key32& psk);

}  // namespace tessarin::remote
