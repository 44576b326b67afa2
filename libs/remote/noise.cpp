#include "remote/noise.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

namespace tessarin::remote {
namespace {

std::string_view view(const Key32& k) { return as_view(k); }


const std::array<std::initializer_list<std::string_view>, 2> ik_messages{{
    {"e", "es", "s", "ss"},
    {"e", "ee", "se"},
}};
const std::array<std::initializer_list<std::string_view>, 3> xx_messages{{
    {"e"},
    {"e", "ee", "s", "es"},
    {"s", "se", "psk"},
}};

std::size_t message_count(NoisePattern p) { return p == NoisePattern::IK ? 2 : 3; }

std::initializer_list<std::string_view> tokens_of(NoisePattern p, std::size_t index) {
  return p == NoisePattern::IK ? ik_messages[index] : xx_messages[index];
}

}  // namespace

KeyedAead& CipherState::aead() {
  if (!aead_) aead_ = std::make_shared<KeyedAead>(*key_);
  return *aead_;
}

RemoteResult<void> CipherState::encrypt_with_ad(std::string_view ad, std::string_view plain, Bytes& out) {
  if (!key_) {
    out.append(plain);
    return {};
  }
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return remote_fail(RemoteError::noise("nonce exhausted"));
  aead().seal(nonce_, ad, {plain}, out);
  ++nonce_;
  return {};
}

RemoteResult<void> CipherState::encrypt_fragment(char header, std::string_view payload, Bytes& out) {
  if (!key_) return remote_fail(RemoteError::noise("no transport key"));
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return remote_fail(RemoteError::noise("nonce exhausted"));
  aead().seal(nonce_, {}, {std::string_view(&header, 1), payload}, out);
  ++nonce_;
  return {};
}

RemoteResult<void> CipherState::decrypt_with_ad(std::string_view ad, std::string_view sealed, Bytes& out) {
  if (!key_) {
    out.append(sealed);
    return {};
  }
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return remote_fail(RemoteError::noise("nonce exhausted"));
  if (!aead().open(nonce_, ad, sealed, out)) return remote_fail(RemoteError::noise("decryption failed"));
  ++nonce_;
  return {};
}

RemoteResult<void> CipherState::decrypt_fragment(std::string_view sealed, char& header, Bytes& out) {
  if (!key_) return remote_fail(RemoteError::noise("no transport key"));
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return remote_fail(RemoteError::noise("nonce exhausted"));
  if (!aead().open_split(nonce_, {}, sealed, header, out)) return remote_fail(RemoteError::noise("decryption failed"));
  ++nonce_;
  return {};
}

void CipherState::rekey() {
  if (!key_) return;
  static const std::string zeros(32, '\0');
  Bytes out;
  aead().seal(std::numeric_limits<std::uint64_t>::max(), {}, {zeros}, out);
  std::copy_n(reinterpret_cast<const std::uint8_t*>(out.data()), 32, key_->begin());
  aead_.reset();
}

RemoteResult<HandshakeState> HandshakeState::create(NoiseConfig config) {
  bool xx = config.pattern == NoisePattern::XXpsk3;
  if (xx && !config.psk) return remote_fail(RemoteError::noise("the pattern needs a pre-shared key"));
  if (!xx && config.psk) return remote_fail(RemoteError::noise("the pattern takes no pre-shared key"));
  if (!xx && config.initiator && !config.remote_static)
    return remote_fail(RemoteError::noise("the initiator needs the responder's static key"));
  if (config.remote_static && (xx || !config.initiator))
    return remote_fail(RemoteError::noise("a remote static key is not known before this handshake"));
  HandshakeState s(std::move(config));
  std::string_view name = xx ? xxpsk3_protocol : ik_protocol;
  // Both names are longer than the hash, so h starts as their hash.
  s.h_ = hash_parts({name});
  s.ck_ = s.h_;
  s.mix_hash(s.config_.prologue);
  s.s_key_.emplace(X25519Key::from_private(s.config_.static_private));
  s.s_pub_ = s.s_key_->public_key();
  if (!xx) {
    // IK's pre-message: the responder's static key.
    if (s.config_.initiator) {
      s.rs_ = s.config_.remote_static;
      s.mix_hash(view(*s.rs_));
    } else {
      s.mix_hash(view(s.s_pub_));
    }
  }
  return s;
}

bool HandshakeState::is_finished() const { return message_index_ >= message_count(config_.pattern); }

bool HandshakeState::is_my_turn() const { return !is_finished() && ((message_index_ % 2 == 0) == config_.initiator); }

void HandshakeState::mix_hash(std::string_view data) { h_ = hash_parts({view(h_), data}); }

void HandshakeState::mix_key(std::string_view ikm) {
  auto out = hkdf(ck_, ikm, 2);
  ck_ = out[0];
  cipher_.initialize_key(out[1]);
}

void HandshakeState::mix_key_and_hash(std::string_view ikm) {
  auto out = hkdf(ck_, ikm, 3);
  ck_ = out[0];
  mix_hash(view(out[1]));
  cipher_.initialize_key(out[2]);
}

RemoteResult<void> HandshakeState::encrypt_and_hash(std::string_view plain, Bytes& out) {
  std::size_t from = out.size();
  if (auto r = cipher_.encrypt_with_ad(view(h_), plain, out); !r) return r;
  mix_hash(std::string_view(out).substr(from));
  return {};
}

RemoteResult<void> HandshakeState::decrypt_and_hash(std::string_view sealed, Bytes& out) {
  if (auto r = cipher_.decrypt_with_ad(view(h_), sealed, out); !r) return r;
  mix_hash(sealed);
  return {};
}

// `a` and `b` name this side's and the peer's key of a DH token ("es":
// the initiator's e with the responder's s).
RemoteResult<void> HandshakeState::dh_token(char a, char b) {
  if (!config_.initiator) std::swap(a, b);
  const X25519Key* mine = a == 'e' ? (e_key_ ? &*e_key_ : nullptr) : &*s_key_;
  const std::optional<Key32>& theirs = b == 'e' ? re_ : rs_;
  if (!mine || !theirs) return remote_fail(RemoteError::noise("a key of the pattern is missing"));
  auto shared = mine->agree(*theirs);
  if (!shared) return remote_fail(shared.error());
  mix_key(view(*shared));
  return {};
}

RemoteResult<void> HandshakeState::write_message(std::string_view payload, Bytes& out) {
  if (!is_my_turn()) return remote_fail(RemoteError::noise("not this side's turn to write"));
  out.clear();
  bool psk_mode = config_.pattern == NoisePattern::XXpsk3;
  for (std::string_view t : tokens_of(config_.pattern, message_index_)) {
    if (t == "e") {
      Key32 priv{};
      if (config_.ephemeral_private) {
        priv = *config_.ephemeral_private;
      } else if (auto r = random_bytes(priv); !r) {
        return r;
      }
      e_key_.emplace(X25519Key::from_private(priv));
      e_pub_ = e_key_->public_key();
      out.append(view(e_pub_));
      mix_hash(view(e_pub_));
      if (psk_mode) mix_key(view(e_pub_));
    } else if (t == "s") {
      if (auto r = encrypt_and_hash(view(s_pub_), out); !r) return r;
    } else if (t == "psk") {
      mix_key_and_hash(view(*config_.psk));
    } else if (auto r = dh_token(t[0], t[1]); !r) {
      return r;
    }
  }
  if (auto r = encrypt_and_hash(payload, out); !r) return r;
  if (out.size() > max_noise_message) return remote_fail(RemoteError::noise("handshake message too long"));
  ++message_index_;
  return {};
}

RemoteResult<void> HandshakeState::read_message(std::string_view message, Bytes& payload) {
  if (is_finished() || is_my_turn()) return remote_fail(RemoteError::noise("not this side's turn to read"));
  if (message.size() > max_noise_message) return remote_fail(RemoteError::noise("handshake message too long"));
  payload.clear();
  bool psk_mode = config_.pattern == NoisePattern::XXpsk3;
  std::size_t at = 0;
  for (std::string_view t : tokens_of(config_.pattern, message_index_)) {
    if (t == "e") {
      if (message.size() - at < 32) return remote_fail(RemoteError::noise("handshake message too short"));
      Key32 re{};
      std::copy_n(message.data() + at, 32, reinterpret_cast<char*>(re.data()));
      at += 32;
      re_ = re;
      mix_hash(view(re));
      if (psk_mode) mix_key(view(re));
    } else if (t == "s") {
      std::size_t len = cipher_.has_key() ? 48 : 32;
      if (message.size() - at < len) return remote_fail(RemoteError::noise("handshake message too short"));
      Bytes key;
      if (auto r = decrypt_and_hash(message.substr(at, len), key); !r) return r;
      at += len;
      Key32 rs{};
      std::copy_n(key.data(), 32, reinterpret_cast<char*>(rs.data()));
      rs_ = rs;
    } else if (t == "psk") {
      mix_key_and_hash(view(*config_.psk));
    } else if (auto r = dh_token(t[0], t[1]); !r) {
      return r;
    }
  }
  if (auto r = decrypt_and_hash(message.substr(at), payload); !r) return r;
  ++message_index_;
  return {};
}

RemoteResult<TransportState> HandshakeState::split() {
  if (!is_finished()) return remote_fail(RemoteError::noise("the handshake is not finished"));
  auto keys = hkdf(ck_, {}, 2);
  TransportState t;
  CipherState c1, c2;
  c1.initialize_key(keys[0]);
  c2.initialize_key(keys[1]);
  if (config_.initiator) {
    t.send = c1;
    t.recv = c2;
  } else {
    t.send = c2;
    t.recv = c1;
  }
  return t;
}

Key32 pairing_psk_from_secret(const Key32& secret) {
  using namespace std::string_view_literals;
  return hash_parts({"tessarin-pair-v1\0"sv, "qr"sv, "\0"sv, view(secret)});
}

Key32 pairing_psk_from_code(std::uint64_t code_value) {
  using namespace std::string_view_literals;
  char be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<char>(code_value >> (56 - 8 * i));
  return hash_parts({"tessarin-pair-v1\0"sv, "code"sv, "\0"sv, std::string_view(be, 8)});
}

RemoteResult<HandshakeState> known_host_initiator(const Identity& local, std::string prologue, const Key32& host_key) {
  return HandshakeState::create({.pattern = NoisePattern::IK,
                                 .initiator = true,
                                 .static_private = local.private_key,
                                 .prologue = std::move(prologue),
                                 .remote_static = host_key});
}

RemoteResult<HandshakeState> known_host_responder(const Identity& local, std::string prologue) {
  return HandshakeState::create(
      {.pattern = NoisePattern::IK, .initiator = false, .static_private = local.private_key, .prologue = std::move(prologue)});
}

RemoteResult<PairingInitiator> pairing_initiator(const Identity& local, std::string prologue, const Key32& psk,
                                                 std::optional<Key32> expected_host_key) {
  auto s = HandshakeState::create({.pattern = NoisePattern::XXpsk3,
                                   .initiator = true,
                                   .static_private = local.private_key,
                                   .prologue = std::move(prologue),
                                   .psk = psk});
  if (!s) return remote_fail(s.error());
  return PairingInitiator{std::move(*s), expected_host_key};
}

RemoteResult<HandshakeState> pairing_responder(const Identity& local, std::string prologue, const Key32& psk) {
  return HandshakeState::create({.pattern = NoisePattern::XXpsk3,
                                 .initiator = false,
                                 .static_private = local.private_key,
                                 .prologue = std::move(prologue),
                                 .psk = psk});
}

}  // namespace tessarin::remote
