// The two handshakes end to end in memory, the pairing PSK, preludes,
// envelopes with their fragments and limits, rekeying and controls.
#include <gtest/gtest.h>

#include "remote/frame.hpp"
#include "remote/identity.hpp"
#include "remote/noise.hpp"
#include "support/remote_link.hpp"

namespace tessarin::remote {
namespace {

Key32 filled(std::uint8_t b) { return test::filled_key(b); }

// Drives both states to their end, the initiator first; the first error.
RemoteResult<void> run(HandshakeState& initiator, HandshakeState& responder) {
  // Both buffers are reused from message to message, so each write and read must replace what the
  // one before left there.
  Bytes message, payload;
  // Each round carries one message, written by one side and read by the other. IK ends after two
  // rounds and XXpsk3 after three, when the last write finishes one side and the last read the
  // other.
  while (!initiator.is_finished() || !responder.is_finished()) {
    HandshakeState& writer = initiator.is_my_turn() ? initiator : responder;
    // The reader is whichever state isn't the writer, told apart by address, so the two arguments
    // must be different objects.
    HandshakeState& reader = &writer == &initiator ? responder : initiator;
    if (auto r = writer.write_message({}, message); !r) return r;
    if (auto r = reader.read_message(message, payload); !r) return r;
  }
  return {};
}

// The two ends of one finished link. What one end seals just the other can open, and in the order
// it was sealed, since both count nonces.
struct LinkPair {
  LinkCrypto device;
  LinkCrypto host;
};

// Gives a link that has been through the known-host handshake, the device as initiator. Both sides
// get the same prologue, without which their hashes would differ and the run would fail.
LinkPair resumed_pair(std::string prologue = R"({"v":1,"mode":"resume"})") {
  Identity device = Identity::from_private_key(filled(1));
  Identity host = Identity::from_private_key(filled(2));
  auto i = known_host_initiator(device, prologue, host.public_key);
  auto r = known_host_responder(host, prologue);
  // EXPECT is used because the ASSERT macros return without a value, which a function that returns
  // a LinkPair can't do.
  EXPECT_TRUE(i && r);
  EXPECT_TRUE(run(*i, *r));
  // The handshake must have run to its end before this step; finish_handshake refuses a state that
  // hasn't.
  auto a = finish_handshake(*i);
  auto b = finish_handshake(*r);
  EXPECT_TRUE(a && b);
  return {std::move(*a), std::move(*b)};
}

// Sends one envelope from `from` to `to`, giving what arrived.
RemoteResult<std::optional<Bytes>> carry(LinkCrypto& from, LinkCrypto& to, std::string_view envelope) {
  auto fragments = from.seal(envelope);
  if (!fragments) return remote_fail(fragments.error());
  // Starts as a success that holds no envelope, the same thing an unfinished fragment gives.
  RemoteResult<std::optional<Bytes>> last = std::optional<Bytes>();
  for (const auto& f : *fragments) {
    // Each result replaces the last, so the caller gets an envelope just when the final fragment
    // completed it. An error stops the loop, and the fragments after it are never opened.
    last = to.open_fragment(f);
    if (!last) return last;
  }
  return last;
}

TEST(NoiseHandshake, KnownHostRevealsTheDeviceAndCarriesBothWays) {
  Identity device = Identity::from_private_key(filled(1));
  Identity host = Identity::from_private_key(filled(2));
  auto i = known_host_initiator(device, "p", host.public_key);
  auto r = known_host_responder(host, "p");
  ASSERT_TRUE(i && r);
  Bytes m1, payload;
  ASSERT_TRUE(i->write_message({}, m1));
  // A 32-byte ephemeral key, the device's static key encrypted (32 plus a 16-byte tag) and the tag
  // of the empty payload: 96 bytes.
  EXPECT_EQ(m1.size(), 32u + 48u + 16u);
  ASSERT_TRUE(r->read_message(m1, payload));
  // The host knows the device after the first message, before it answers.
  EXPECT_EQ(r->remote_static(), device.public_key);
  Bytes m2;
  ASSERT_TRUE(r->write_message({}, m2));
  // The host's answer is its ephemeral key and the tag of an empty payload, 48 bytes. Its static
  // key isn't sent, since the initiator had it from the start.
  EXPECT_EQ(m2.size(), 32u + 16u);
  ASSERT_TRUE(i->read_message(m2, payload));
  // Equal hashes mean that both sides saw the same prologue, keys and messages.
  EXPECT_EQ(i->handshake_hash(), r->handshake_hash());
  auto a = finish_handshake(*i);
  auto b = finish_handshake(*r);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->peer_static(), host.public_key);
  EXPECT_EQ(b->peer_static(), device.public_key);
  EXPECT_EQ(carry(*a, *b, "ping").value(), "ping");
  EXPECT_EQ(carry(*b, *a, "pong").value(), "pong");
}

TEST(NoiseHandshake, PairingAgreesOnlyOnTheSamePskAndPrologue) {
  Identity device = Identity::from_private_key(filled(1));
  Identity host = Identity::from_private_key(filled(2));
  Key32 psk = pairing_psk_from_secret(filled(9));
  Key32 flipped_secret = filled(9);
  // One bit of the last byte changes, 9 to 8, to show that the PSK depends on the secret up to its
  // end.
  flipped_secret[31] ^= 1;
  struct Case {
    std::string name;
    Key32 device_psk;
    std::string device_prologue;
    bool agrees;
  };
  const Case cases[] = {
      {"same", psk, R"({"v":1,"mode":"pair","via":"qr"})", true},
      {"secret bit", pairing_psk_from_secret(flipped_secret), R"({"v":1,"mode":"pair","via":"qr"})", false},
      {"code psk", pairing_psk_from_code(0), R"({"v":1,"mode":"pair","via":"qr"})", false},
      {"prologue space", psk, R"({"v":1, "mode":"pair","via":"qr"})", false},
  };
  for (const Case& c : cases) {
    // The responder below is the same in each case. What varies is the device's PSK or its
    // prologue, where one added space is enough to disagree.
    auto i = pairing_initiator(device, c.device_prologue, c.device_psk, host.public_key);
    auto r = pairing_responder(host, R"({"v":1,"mode":"pair","via":"qr"})", psk);
    ASSERT_TRUE(i && r);
    Bytes m, payload;
    ASSERT_TRUE(i->state.write_message({}, m));
    auto first = r->read_message(m, payload);
    if (c.name == "prologue space") {
      // The prologue is hashed before anything else, and the PSK mode keys
      // the first payload: the host fails the very first message.
      ASSERT_FALSE(first) << c.name;
      EXPECT_EQ(first.error().kind, RemoteErrorKind::Noise);
      continue;
    }
    // A wrong PSK goes unnoticed through the first two messages, because psk3 mixes the PSK in at
    // the end of the third. That is why the reads up to there must succeed even in the cases that
    // don't agree.
    ASSERT_TRUE(first) << c.name;
    ASSERT_TRUE(r->write_message({}, m));
    ASSERT_TRUE(i->state.read_message(m, payload)) << c.name;
    ASSERT_TRUE(i->state.write_message({}, m));
    // A wrong PSK shows on the host at the third message.
    auto third = r->read_message(m, payload);
    EXPECT_EQ(bool(third), c.agrees) << c.name;
    if (!third) {
      EXPECT_EQ(third.error().kind, RemoteErrorKind::Noise);
      continue;
    }
    EXPECT_EQ(r->remote_static(), device.public_key);
    // XXpsk3 doesn't need the host's key beforehand; the device learns it from the second message.
    // The key given to pairing_initiator is kept beside the state as expected_host_key for this
    // comparison.
    EXPECT_EQ(i->state.remote_static(), i->expected_host_key);
  }
}

TEST(NoiseHandshake, FixedEphemeralsGiveTheSameTranscript) {
  auto transcript = [] {
    // With the ephemeral keys given, nothing random is left in the handshake, so its bytes can be
    // compared between runs.
    NoiseConfig ic{.pattern = NoisePattern::XXpsk3, .initiator = true, .static_private = filled(1), .prologue = "x",
                   .psk = filled(5), .ephemeral_private = filled(3)};
    NoiseConfig rc{.pattern = NoisePattern::XXpsk3, .initiator = false, .static_private = filled(2), .prologue = "x",
                   .psk = filled(5), .ephemeral_private = filled(4)};
    auto i = HandshakeState::create(ic);
    auto r = HandshakeState::create(rc);
    std::string all;
    Bytes m, payload;
    // Watching the initiator alone is enough: it writes the third and last message, and the
    // responder reads that one in the same round.
    while (!i->is_finished()) {
      HandshakeState& w = i->is_my_turn() ? *i : *r;
      HandshakeState& rd = &w == &*i ? *r : *i;
      EXPECT_TRUE(w.write_message("pay", m));
      EXPECT_TRUE(rd.read_message(m, payload));
      EXPECT_EQ(payload, "pay");
      all += m;
    }
    return all;
  };
  std::string first = transcript();
  // The payload "pay" takes 3 bytes and a 16-byte tag, so 19. The messages are 51, 99 and 67
  // bytes: an ephemeral key in the first two, an encrypted static key of 48 in the last two.
  // Together they make 217.
  EXPECT_EQ(first.size(), (32u + 19u) + (32u + 48u + 19u) + (48u + 19u));
  EXPECT_EQ(first, transcript());
}

TEST(NoiseHandshake, StatesRefuseMisuse) {
  // XXpsk3 can't be set up without a PSK, nor IK as initiator without the responder's static key.
  // Both are refused at creation, before a message is written.
  EXPECT_FALSE(HandshakeState::create({.pattern = NoisePattern::XXpsk3, .static_private = filled(1)}));
  EXPECT_FALSE(HandshakeState::create({.pattern = NoisePattern::IK, .initiator = true, .static_private = filled(1)}));
  auto r = known_host_responder(Identity::from_private_key(filled(2)), "p");
  ASSERT_TRUE(r);
  Bytes out, payload;
  // The responder's first turn is to read, so writing is refused.
  EXPECT_FALSE(r->write_message({}, out));
  // 40 bytes would hold the 32-byte ephemeral key but not the encrypted static key after it; a
  // complete first message has at least 96.
  EXPECT_FALSE(r->read_message(std::string(40, 'x'), payload));
  EXPECT_FALSE(r->split());
  auto unfinished = finish_handshake(*r);
  ASSERT_FALSE(unfinished);
  // The peer's static key is what finish_handshake misses first here, since no message has been
  // read.
  EXPECT_EQ(unfinished.error().text(), "invalid frame: no remote static key");
}

TEST(Prelude, WritesExactTexts) {
  // The bytes matter, not just the JSON: this text also serves as the handshake's prologue, where
  // an added space makes the two sides disagree. Field order and the absence of blanks are
  // therefore part of the format.
  EXPECT_EQ((Prelude{1, PreludeMode::Resume, std::nullopt}.write()), R"({"v":1,"mode":"resume"})");
  EXPECT_EQ((Prelude{1, PreludeMode::Pair, PairVia::Code}.write()), R"({"v":1,"mode":"pair","via":"code"})");
  EXPECT_EQ((Prelude{1, PreludeMode::Pair, PairVia::Qr}.write()), R"({"v":1,"mode":"pair","via":"qr"})");
}

TEST(Prelude, ReadsAndRefuses) {
  struct Case {
    // Whether the message arrived as text. The same bytes with false here are refused.
    bool text;
    std::string message;
    std::optional<Prelude> prelude;
    std::string error;  // a prefix of the error text
  };
  // Besides the object, an array with the values in order is read, and a null via counts as none.
  // Unknown, repeated or missing fields, a version given as a string and anything after the
  // closing brace are refused. The JSON of the length case is 23 bytes, so 106 spaces bring it to
  // 129, one over the limit.
  const Case cases[] = {
      {true, R"({"v":1,"mode":"resume"})", Prelude{1, PreludeMode::Resume, {}}, ""},
      {true, R"({"v":1,"mode":"resume","via":null})", Prelude{1, PreludeMode::Resume, {}}, ""},
      {true, R"([1,"pair","qr"])", Prelude{1, PreludeMode::Pair, PairVia::Qr}, ""},
      {true, R"([1,"resume"])", Prelude{1, PreludeMode::Resume, {}}, ""},
      {false, R"({"v":1,"mode":"resume"})", {}, "invalid prelude: expected a text prelude"},
      {true, R"({"v":1,"mode":"resume","x":1})", {}, "invalid prelude: "},
      {true, R"({"v":1,"mode":"resume","mode":"pair"})", {}, "invalid prelude: "},
      {true, R"({"mode":"resume"})", {}, "invalid prelude: "},
      {true, R"({"v":"1","mode":"resume"})", {}, "invalid prelude: "},
      {true, R"({"v":1,"mode":"resume"} x)", {}, "invalid prelude: "},
      {true, R"({"v":2,"mode":"resume"})", {}, "invalid prelude: unsupported version 2"},
      {true, R"({"v":1,"mode":"pair"})", {}, "invalid prelude: pair needs via"},
      {true, R"({"v":1,"mode":"resume","via":"qr"})", {}, "invalid prelude: resume takes no via"},
      {true, R"({"v":1,"mode":"resume"})" + std::string(129 - 23, ' '), {}, "message exceeds 128 bytes"},
  };
  for (const Case& c : cases) {
    auto p = Prelude::read(c.text, c.message);
    if (c.prelude) {
      ASSERT_TRUE(p) << c.message << " " << p.error().text();
      EXPECT_EQ(*p, *c.prelude);
    } else {
      ASSERT_FALSE(p) << c.message;
      // Where the expected text ends after "invalid prelude: ", just the kind of failure is pinned
      // and the detail stays free.
      EXPECT_TRUE(p.error().text().starts_with(c.error)) << c.message << " -> " << p.error().text();
    }
  }
  // 128 bytes are still parsed.
  EXPECT_TRUE(Prelude::read(true, R"({"v":1,"mode":"resume"})" + std::string(128 - 23, ' ')));
}

TEST(Envelope, FragmentsFollowTheSizes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> wire;
  };
  // Each fragment adds a header byte and a 16-byte tag, so 65518 bytes of envelope fill a message
  // of 65535. One byte more needs a second fragment of 1 + 1 + 16 = 18. An empty envelope still
  // sends one fragment, and an exact multiple sends no empty one at the end.
  const Case cases[] = {
      {0, {17}},
      {1, {18}},
      {65518, {65535}},
      {65519, {65535, 18}},
      {3 * 65518, {65535, 65535, 65535}},
  };
  // One link serves all cases, so a fragment left unopened in one case would put the nonces out of
  // step for the next.
  auto [device, host] = resumed_pair();
  for (const Case& c : cases) {
    std::string envelope(c.size, 'e');
    // The pattern repeats after 256 bytes, which doesn't divide 65518. Each full fragment so
    // begins at another point of it, and swapped fragments would show.
    for (std::size_t i = 0; i < c.size; ++i) envelope[i] = static_cast<char>(i * 7);
    auto fragments = device.seal(envelope);
    ASSERT_TRUE(fragments);
    std::vector<std::size_t> sizes;
    for (const auto& f : *fragments) sizes.push_back(f.size());
    EXPECT_EQ(sizes, c.wire) << c.size;
    for (std::size_t i = 0; i < fragments->size(); ++i) {
      auto got = host.open_fragment((*fragments)[i]);
      ASSERT_TRUE(got);
      // The envelope appears with its last fragment; the ones before it succeed but give nothing.
      EXPECT_EQ(got->has_value(), i + 1 == fragments->size());
      if (got->has_value()) EXPECT_EQ(**got, envelope);
    }
  }
}

// The reused buffers of both ends: the fragments sealed into a vector kept
// from envelope to envelope are the bytes seal gives, and an envelope seen
// in place holds nothing of the one before it, small after large or split
// after whole.
TEST(Envelope, ReusedBuffersCarryTheSameBytes) {
  auto [device, host] = resumed_pair();
  LinkCrypto twin = device;  // the same keys and nonces, sealing with seal()
  std::vector<Bytes> sealed;
  // The order is what tests the reuse: four fragments, then one, so the kept vector must shrink,
  // and an empty envelope directly after a filled one. Later a split envelope follows whole ones.
  const std::size_t sizes[] = {3 * 65518 + 5, 10, 0, 65519, 1, 65518};
  for (std::size_t size : sizes) {
    std::string envelope(size, 'e');
    // Adding the size gives the envelopes different contents, so bytes left over from an earlier
    // one would be noticed.
    for (std::size_t i = 0; i < size; ++i) envelope[i] = static_cast<char>(i * 13 + size);
    ASSERT_TRUE(device.seal_into(envelope, sealed));
    auto expected = twin.seal(envelope);
    ASSERT_TRUE(expected);
    // Comparing the vectors checks the number of fragments too, which catches old ones left at the
    // end.
    EXPECT_EQ(sealed, *expected) << size;
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      auto got = host.open_fragment_view(sealed[i]);
      ASSERT_TRUE(got) << size;
      ASSERT_EQ(got->has_value(), i + 1 == sealed.size()) << size;
      // The view is compared at once, before the next fragment is opened into the same buffer.
      if (got->has_value()) EXPECT_EQ(**got, envelope) << size;
    }
  }
  // Taking an envelope whole after seeing one in place starts clean too.
  auto taken = carry(device, host, "after the views");
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ(**taken, "after the views");
}

TEST(Envelope, BadMessagesEndWithTheirError) {
  auto [device, host] = resumed_pair();
  // The smallest message has 17 bytes, a header byte and the tag, so 16 is refused by its length,
  // with a frame error.
  auto short_message = host.open_fragment(std::string(16, 'x'));
  ASSERT_FALSE(short_message);
  EXPECT_EQ(short_message.error().text(), "invalid frame: message shorter than its tag");
  auto long_message = host.open_fragment(std::string(65536, 'x'));
  ASSERT_FALSE(long_message);
  EXPECT_EQ(long_message.error().text(), "message exceeds 65535 bytes");
  // 17 bytes pass both length checks and reach the cipher, where the tag doesn't match. The error
  // is therefore of the Noise kind.
  auto garbage = host.open_fragment(std::string(17, 'x'));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, RemoteErrorKind::Noise);
}

TEST(Envelope, UnknownHeaderIsRefused) {
  // A fragment with header 2, sealed with the device's own sending cipher.
  Identity d = Identity::from_private_key(filled(1));
  Identity h = Identity::from_private_key(filled(2));
  auto i = known_host_initiator(d, "q", h.public_key);
  auto r = known_host_responder(h, "q");
  ASSERT_TRUE(run(*i, *r));
  // The raw sending cipher is needed because seal writes the header itself and gives no way to
  // choose another.
  auto send = i->split()->send;
  auto crypto = finish_handshake(*r);
  ASSERT_TRUE(crypto);
  Bytes sealed;
  // The plaintext is the header byte 2 and one byte of content. It is encrypted with the right key
  // and nonce, so the tag is accepted and the header alone causes the refusal.
  ASSERT_TRUE(send.encrypt_with_ad({}, std::string("\2x"), sealed));
  auto opened = crypto->open_fragment(sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "invalid frame: unknown fragment header");
}

TEST(Envelope, ReassemblyStopsAtTheLimitBeforeAppending) {
  auto [device, host] = resumed_pair();
  std::string exact(max_envelope_bytes, 'z');
  auto whole = carry(device, host, exact);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ((*whole)->size(), max_envelope_bytes);
  // Sealing doesn't enforce the envelope limit, the receiver does. 16777217 bytes make 256 full
  // fragments and a last one of 4609.
  auto fragments = device.seal(std::string(max_envelope_bytes + 1, 'z'));
  ASSERT_TRUE(fragments);
  std::size_t opened = 0;
  // The full fragments amount to 16772608 bytes, still under the limit, so 256 are accepted and
  // the 257th is refused.
  for (const auto& f : *fragments) {
    auto got = host.open_fragment(f);
    if (!got) {
      EXPECT_EQ(got.error().text(), "message exceeds 16777216 bytes");
      break;
    }
    ++opened;
  }
  // The fragment that crosses the limit is the last one.
  EXPECT_EQ(opened, fragments->size() - 1);
}

TEST(Envelope, EachDirectionRekeysAfterTheSameFragment) {
  for (bool from_device : {true, false}) {
    auto [device, host] = resumed_pair();
    // The budget counts bytes on the wire, tags included. Both ends need the same one, since no
    // message announces a rekey: each end finds the moment from its own count.
    device.set_rekey_budget(3 * 65535);
    host.set_rekey_budget(3 * 65535);
    LinkCrypto& sender = from_device ? device : host;
    LinkCrypto& receiver = from_device ? host : device;
    // Two fragments, then two more: the budget is reached by the third.
    ASSERT_TRUE(carry(sender, receiver, std::string(2 * 65518, 'a')));
    // Two full fragments, 131070 of the 196605 bytes allowed, so the first key is still in use.
    EXPECT_EQ(sender.bytes_sent(), 2u * 65535);
    ASSERT_TRUE(carry(sender, receiver, std::string(2 * 65518, 'b')));
    // The third fragment brings the count to 196605, which changes the key and starts again from
    // zero. The fourth is the first under the new key, leaving 65535 on both ends.
    EXPECT_EQ(sender.bytes_sent(), 65535u);
    EXPECT_EQ(receiver.bytes_received(), 65535u);
    auto after = carry(sender, receiver, "after the rekey");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value(), "after the rekey");
    // The other direction kept its key.
    EXPECT_EQ(carry(receiver, sender, "back").value(), "back");
  }
}

TEST(Envelope, RekeyedSenderIsNotReadableWithTheOldKey) {
  auto [device, host] = resumed_pair();
  // An empty envelope takes exactly 17 bytes, so the device changes its key after the first one.
  // That one is still sealed with the old key and arrives.
  device.set_rekey_budget(17);
  // The host still counts with the full budget: it misses the rekey.
  ASSERT_TRUE(carry(device, host, ""));
  auto next = carry(device, host, "");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, RemoteErrorKind::Noise);
}

TEST(Controls, TextsAndRecognition) {
  EXPECT_EQ(control_text(RemoteControl::Echo), R"({"remote":"echo"})");
  EXPECT_EQ(control_text(RemoteControl::Revoked), R"({"remote":"revoked"})");
  struct Case {
    std::string text;
    std::optional<RemoteControl> control;
  };
  // A control is recognized by its whole shape: an extra field or an unknown name makes it
  // something else, and a reply that has "echo" as its value isn't taken for one. Some blanks
  // around it are accepted, but the longer trailing run is refused, so the length counts too.
  const Case cases[] = {
      {R"({"remote":"echo"})", RemoteControl::Echo},
      {R"( { "remote" : "revoked" } )", RemoteControl::Revoked},
      {R"(["echo"])", RemoteControl::Echo},
      {R"({"remote":"echo","x":1})", {}},
      {R"({"remote":"ping"})", {}},
      {R"({"remote":"echo"}              )", RemoteControl::Echo},
      {R"({"remote":"echo"}                )", {}},
      {R"({"id":1,"method":"EngineInfo"})", {}},
      {"not json", {}},
      // Names spelt with escapes, and replies that are frames.
      {R"({"remote":"\u0065cho"})", RemoteControl::Echo},
      {R"({"\u0072emote":"revoked"})", RemoteControl::Revoked},
      {R"({"id":1,"ok":1})", {}},
      {R"({"id":1,"ok":"echo"})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_control(c.text), c.control) << c.text;
}

}  // namespace
}  // namespace tessarin::remote
