/*
 * Loads a runner's configuration and key pair from the data directory and rejects a key whose two
 * halves disagree. RunnerIdentity::load reads the JSON first, and only when that file exists does
 * it require the key. The key's bytes go through parse_ed25519_pkcs8_v2, which walks the nested
 * DER fields in their fixed order with a small cursor, then has OpenSSL derive the public key to
 * compare with the stored one.
 */
#include "engine/lifetime/runner_identity.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/evp.h>

#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"

namespace tessarin::engine {

namespace {

// A bounded DER reader: just enough to take the fields of the one key
// document the engine reads.
struct Der {
  // The unread input. Items are views into the same bytes, so the caller's buffer must outlive
  // them.
  std::span<const std::byte> rest;

  struct Item {
    std::uint8_t tag;
    std::span<const std::byte> body;
  };

  // Takes one tag-length-value item and moves past it. Both end of input and a malformed item give
  // none, with `rest` left unmoved, so a caller tells them apart by whether `rest` is empty.
  std::optional<Item> next() {
    if (rest.size() < 2) return std::nullopt;
    auto tag = static_cast<std::uint8_t>(rest[0]);
    std::size_t len = static_cast<std::uint8_t>(rest[1]);
    std::size_t head = 2;
    // A set high bit means the low bits count the length bytes that follow: 82 01 00 gives bytes =
    // 2, len = 256 and head = 4. A count of 0 is the indefinite form, which DER forbids.
    if (len & 0x80) {
      std::size_t bytes = len & 0x7F;
      if (bytes == 0 || bytes > 4 || rest.size() < 2 + bytes) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<std::uint8_t>(rest[2 + i]);
      head += bytes;
    }
    // `head` is at most rest.size() by the checks above, so the subtraction cannot wrap, whereas
    // adding `len` to `head` could overflow where size_t is narrow.
    if (rest.size() - head < len) return std::nullopt;
    Item item{tag, rest.subspan(head, len)};
    rest = rest.subspan(head + len);
    return item;
  }
};

constexpr std::uint8_t ed25519_oid[] = {0x2B, 0x65, 0x70};  // 1.3.101.112

bool equal_bytes(std::span<const std::byte> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}


}  // namespace

Result<Ed25519KeyPair> parse_ed25519_pkcs8_v2(std::span<const std::byte> der) {
  Der outer{der};
  auto doc = outer.next();
  if (!doc || doc->tag != 0x30 || !outer.rest.empty()) return fail("not a DER PKCS#8 document");
  Der in{doc->body};
  auto version = in.next();
  if (!version || version->tag != 0x02 || version->body.size() != 1) return fail("not a DER PKCS#8 document");
  // The encoded number is one less than the version's name: 0 stands for version 1 and 1 for
  // version 2.
  if (static_cast<std::uint8_t>(version->body[0]) != 1)
    return fail("PKCS#8 version 1 document without the public key; version 2 is required");
  auto alg = in.next();
  if (!alg || alg->tag != 0x30) return fail("not a DER PKCS#8 document");
  Der alg_in{alg->body};
  auto oid = alg_in.next();
  if (!oid || oid->tag != 0x06 || !equal_bytes(oid->body, ed25519_oid)) return fail("the key is not an Ed25519 key");
  auto priv = in.next();
  if (!priv || priv->tag != 0x04) return fail("not a DER PKCS#8 document");
  // The key is an OCTET STRING inside another: the outer body is 04 20 followed by the 32 seed
  // bytes.
  Der seed_in{priv->body};
  auto seed = seed_in.next();
  if (!seed || seed->tag != 0x04 || seed->body.size() != 32) return fail("malformed Ed25519 private key");
  std::optional<std::span<const std::byte>> stored_public;
  while (auto item = in.next()) {
    if (item->tag == 0xA0) continue;  // attributes
    // The public key is accepted in two encodings: 0xA1 wraps a complete BIT STRING, while 0x81
    // replaces its tag and holds the content directly.
    if (item->tag == 0xA1 || item->tag == 0x81) {
      auto body = item->body;
      if (item->tag == 0xA1) {  // explicitly tagged BIT STRING
        Der b{body};
        auto bits = b.next();
        if (!bits || bits->tag != 0x03) return fail("malformed public key");
        body = bits->body;
      }
      // A BIT STRING starts with its count of unused bits, which must be 0 here, so 32 key bytes
      // make a body of 33.
      if (body.size() != 33 || body[0] != std::byte{0}) return fail("malformed public key");
      stored_public = body.subspan(1);
      continue;
    }
    return fail("unexpected field in PKCS#8 document");
  }
  // The loop also stops at an item it cannot read; leftover bytes show that this happened rather
  // than a clean end.
  if (!in.rest.empty()) return fail("trailing data in PKCS#8 document");
  if (!stored_public) return fail("PKCS#8 version 2 document without the public key");

  Ed25519KeyPair pair;
  std::memcpy(pair.seed.data(), seed->body.data(), 32);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pair.seed.data()),
                                   32),
      &EVP_PKEY_free);
  if (!key) return fail("the private key is not a valid Ed25519 key");
  // `len` carries the buffer's capacity in and the number of bytes written out, hence the second
  // check after the call.
  std::size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.public_key.data()), &len) != 1 ||
      len != 32)
    return fail("the public key cannot be derived");
  // The pair keeps the derived public key; the stored one serves only for this comparison, which
  // catches a document with mismatched halves.
  if (std::memcmp(pair.public_key.data(), stored_public->data(), 32) != 0)
    return fail("the public key does not match the private key");
  return pair;
}

Result<std::optional<RunnerIdentity>> RunnerIdentity::load(const std::filesystem::path& data_dir) {
  const auto config_path = data_dir / "runner.json";
  auto text = fs::read_file(config_path);
  if (!text) {
    // Only a missing file means that this is not a runner. Other read errors are reported, so a
    // provisioned machine with an unreadable file is not mistaken for a desktop.
    if (text.error().code() == std::errc::no_such_file_or_directory) return std::optional<RunnerIdentity>{};
    return fail(Error::io(Error(text.error().message(), text.error().code())));
  }
  auto config = json::read<RunnerConfig>(std::string_view(*text));
  if (!config)
    return fail("invalid runner identity " + config_path.string() + ": " + config.error().message());
  const auto key_path = data_dir / "runner-key";
  auto key_bytes = fs::read_file(key_path);
  // Once `runner.json` exists the key is mandatory, so here even a missing file is an error.
  if (!key_bytes)
    return fail("runner key " + key_path.string() + " is unreadable (" + key_bytes.error().message() +
                "); this Cloud device must be re-provisioned");
  auto pair = parse_ed25519_pkcs8_v2(std::as_bytes(std::span(key_bytes->data(), key_bytes->size())));
  if (!pair) return fail("invalid runner key: " + pair.error().message());
  return std::optional<RunnerIdentity>(RunnerIdentity{std::move(*config), *pair});
}

}  // namespace tessarin::engine
