/*
 * Loads the engine's key pair, first storing a fresh private key when there is no file. Both paths
 * through load_or_create end in parse_key_file, so a new key passes the same check as an old one.
 * The file holds only the private half; from_private_key derives the public one.
 */
#include "remote/identity.hpp"

#include <cerrno>

#include "base/fs/private_file.hpp"
#include "base/fs/read_file.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::remote {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

RemoteResult<Identity> parse_key_file(const std::filesystem::path& path, std::string_view text) {
  std::string_view digits = text::trim(text);
  Key32 key{};
  // The length check comes first, so the loop cannot index past the text, and a bad digit ends it.
  // The digits "7f" give 7 * 16 + 15 = 127.
  bool ok = digits.size() == 64;
  for (std::size_t i = 0; ok && i < 32; ++i) {
    int hi = hex_digit(digits[2 * i]);
    int lo = hex_digit(digits[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok)
    return remote_fail(RemoteError::io(path.string() + " is not a remote identity key",
                                       std::make_error_code(std::errc::invalid_argument)));
  return Identity::from_private_key(key);
}

}  // namespace

std::filesystem::path identity_path(const std::filesystem::path& data_dir) {
  return data_dir / "remote" / "identity.key";
}

Identity Identity::from_private_key(const Key32& private_key) { return {private_key, x25519_public(private_key)}; }

RemoteResult<Identity> Identity::load_or_create(const std::filesystem::path& data_dir) {
  auto path = identity_path(data_dir);
  auto existing = fs::read_file_if_exists(path);
  // A missing file is a success holding nothing; a read error returns here, before a new key could
  // be written.
  if (!existing) return remote_fail(RemoteError::io(existing.error()));
  if (*existing) return parse_key_file(path, **existing);

  Key32 fresh{};
  if (auto r = random_bytes(fresh); !r) return remote_fail(r.error());
  // With the newline the file has 65 characters; parse_key_file trims before it counts 64.
  if (auto w = fs::write_private_file(path, to_hex(as_view(fresh)) + "\n"); !w)
    return remote_fail(RemoteError::io(w.error()));
  // What is on disk wins: another creator may have renamed its key in first.
  auto written = fs::read_file(path);
  if (!written) return remote_fail(RemoteError::io(written.error()));
  return parse_key_file(path, *written);
}

}  // namespace tessarin::remote
