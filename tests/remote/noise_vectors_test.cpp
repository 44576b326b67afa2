// The link's two handshakes against the known-answer vectors of Noise's
// 25519_ChaChaPoly_BLAKE2s suite that Debian ships with flynn/noise: every
// IK and XXpsk3 vector, each message written by one side, compared byte for
// byte and read by the other, then the transport messages of both
// directions after the split.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "remote/crypto.hpp"
#include "remote/noise.hpp"
#include "support/required_program.hpp"

namespace tessarin::remote {
namespace {

constexpr const char* vectors_file = "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";

struct Vector {
  std::string handshake;
  std::map<std::string, std::string> fields;  // hexadecimal values
  std::vector<std::pair<std::string, std::string>> messages;  // payload, ciphertext
};

// Reads lines of the form name=value; comments, empty lines and lines without an equals sign are
// skipped. A handshake line begins a new vector, and what follows belongs to it until the next
// one.
std::vector<Vector> read_vectors(std::istream& in) {
  std::vector<Vector> out;
  // The payload is kept across lines, because it stands on a line of its own before the ciphertext
  // it belongs to.
  std::string line, payload;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "handshake") {
      out.push_back(Vector{.handshake = value, .fields = {}, .messages = {}});
    } else if (out.empty()) {
      // Fields ahead of the first handshake line have no vector to go to.
      continue;
    } else if (name.starts_with("msg_") && name.ends_with("_payload")) {
      payload = value;
    } else if (name.starts_with("msg_") && name.ends_with("_ciphertext")) {
      out.back().messages.emplace_back(payload, value);
      // Cleared so that a ciphertext without a payload line of its own gets an empty payload and
      // not the previous one.
      payload.clear();
    } else {
      out.back().fields[name] = value;
    }
  }
  return out;
}

Bytes unhex(std::string_view hex) {
  Bytes out;
  // Two digits make a byte: "0aff" gives 0x0a and 0xff. The bound i + 1 keeps substr on whole
  // pairs, and stoi throws when a pair doesn't begin with a hexadecimal digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Key32 key(const Vector& v, const std::string& name) {
  Key32 k{};
  // at() throws if the vector lacks the field, so a missing key can't pass as zeros.
  const Bytes b = unhex(v.fields.at(name));
  EXPECT_EQ(b.size(), 32u) << name;
  // The check above doesn't stop the function, so the copy is limited to what was read and to the
  // size of the key.
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 32), k.begin());
  return k;
}

std::string hex(std::string_view b) { return to_hex(b); }

// Runs one vector; the first disagreement, or nothing.
std::string run_vector(const Vector& v) {
  const bool xx = v.handshake.starts_with("Noise_XXpsk3_");
  // XXpsk3 has three handshake messages and IK two; the messages after them in the vector are
  // transport messages.
  const std::size_t handshake_messages = xx ? 3 : 2;
  const std::string prologue = v.fields.contains("prologue") ? unhex(v.fields.at("prologue")) : "";
  // The vectors give private keys, so the responder's public key, which an IK initiator must know
  // beforehand, is computed from its private one. With XXpsk3 it is left out and learned in the
  // handshake. The fixed ephemeral keys make the output comparable with the file.
  NoiseConfig ic{.pattern = xx ? NoisePattern::XXpsk3 : NoisePattern::IK,
                 .initiator = true,
                 .static_private = key(v, "init_static"),
                 .prologue = prologue,
                 .remote_static = xx ? std::nullopt : std::optional(x25519_public(key(v, "resp_static"))),
                 .psk = xx ? std::optional(key(v, "preshared_key")) : std::nullopt,
                 .ephemeral_private = key(v, "gen_init_ephemeral")};
  NoiseConfig rc{.pattern = ic.pattern,
                 .initiator = false,
                 .static_private = key(v, "resp_static"),
                 .prologue = prologue,
                 .remote_static = std::nullopt,
                 .psk = ic.psk,
                 .ephemeral_private = key(v, "gen_resp_ephemeral")};
  auto initiator = HandshakeState::create(ic);
  auto responder = HandshakeState::create(rc);
  if (!initiator || !responder) return "the states were refused";
  // At least one message must be left after the handshake, otherwise the split keys would never be
  // tried.
  if (v.messages.size() <= handshake_messages) return "the vector has no transport message";

  // Empty until the last handshake message; the transport messages come after it, so both are set
  // by the time they are used.
  std::optional<TransportState> i_transport, r_transport;
  for (std::size_t n = 0; n < v.messages.size(); ++n) {
    const Bytes payload = unhex(v.messages[n].first);
    const std::string& want = v.messages[n].second;
    const std::string at = "message " + std::to_string(n) + ": ";
    Bytes message, read;
    if (n < handshake_messages) {
      HandshakeState& writer = n % 2 == 0 ? *initiator : *responder;
      HandshakeState& reader = n % 2 == 0 ? *responder : *initiator;
      if (!writer.is_my_turn()) return at + "not the writer's turn";
      if (!writer.write_message(payload, message)) return at + "write failed";
      // The written bytes are compared before the other side reads them, so an error that both
      // sides share is still found.
      if (hex(message) != want) return at + "wrote " + hex(message);
      if (!reader.read_message(message, read)) return at + "read failed";
      if (read != payload) return at + "read another payload";
      // The split happens once, right after the last handshake message, when both states must be
      // finished and agree on the hash.
      if (n + 1 == handshake_messages) {
        if (!initiator->is_finished() || !responder->is_finished()) return at + "the handshake did not finish";
        if (initiator->handshake_hash() != responder->handshake_hash()) return at + "the hashes differ";
        auto a = initiator->split();
        auto b = responder->split();
        if (!a || !b) return at + "the split failed";
        i_transport = std::move(*a);
        r_transport = std::move(*b);
      }
      continue;
    }
    // After the split the directions alternate, the initiator's first.
    const bool from_initiator = (n - handshake_messages) % 2 == 0;
    CipherState& send = from_initiator ? i_transport->send : r_transport->send;
    CipherState& recv = from_initiator ? r_transport->recv : i_transport->recv;
    // Each cipher counts its own nonces, so the messages of a direction must go through in the
    // file's order, with none left out.
    if (!send.encrypt_with_ad({}, payload, message)) return at + "sealing failed";
    if (hex(message) != want) return at + "sealed " + hex(message);
    if (!recv.decrypt_with_ad({}, message, read)) return at + "opening failed";
    if (read != payload) return at + "opened another payload";
  }
  return {};
}

TEST(NoiseVectors, EveryVectorOfTheLinksHandshakes) {
  std::ifstream in(vectors_file);
  NEED_INSTALLED(test::missing_file(vectors_file, "the Noise vectors of golang-github-flynn-noise-dev"));
  const auto vectors = read_vectors(in);
  std::map<std::string, int> run;
  for (const auto& v : vectors) {
    // Vectors of other patterns and suites are passed over. The names compared are the constants
    // the library itself declares.
    if (v.handshake != ik_protocol && v.handshake != xxpsk3_protocol) continue;
    SCOPED_TRACE(v.handshake + (v.fields.contains("prologue") ? " with a prologue" : ""));
    EXPECT_EQ(run_vector(v), "");
    // Without the count, a protocol name that matches nothing in the file would leave the loop
    // idle and the test would pass.
    ++run[v.handshake];
  }
  // The file holds four of each: with and without a prologue and payloads.
  EXPECT_GE(run[std::string(ik_protocol)], 4);
  EXPECT_GE(run[std::string(xxpsk3_protocol)], 4);
}

TEST(NoiseVectors, AFlippedByteIsCaught) {
  std::ifstream in(vectors_file);
  NEED_INSTALLED(test::missing_file(vectors_file, "the Noise vectors of golang-github-flynn-noise-dev"));
  auto vectors = read_vectors(in);
  // Any IK vector would do, so the first one is taken. Changing a single hexadecimal digit keeps
  // the key at 32 bytes, and X25519's clamping doesn't clear the four bits this digit stands for.
  auto it = std::find_if(vectors.begin(), vectors.end(), [](const Vector& v) { return v.handshake == ik_protocol; });
  ASSERT_NE(it, vectors.end());
  // The responder's ephemeral changes every later byte: the run must see it.
  it->fields["gen_resp_ephemeral"][0] = it->fields["gen_resp_ephemeral"][0] == '4' ? '5' : '4';
  // Message 0 comes from the initiator and still matches. Message 1 is the first to carry the
  // responder's ephemeral key, so the run must stop there. The 17 characters compared end before
  // the bytes that were written.
  EXPECT_EQ(run_vector(*it).substr(0, 17), "message 1: wrote ");
}

}  // namespace
}  // namespace tessarin::remote
