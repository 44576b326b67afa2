// This engine's lasting link key: a static X25519 key pair kept as 64
// hexadecimal digits in <data>/remote/identity.key (0600).
//
// Identity is a plain value. load_or_create is a blocking call (file reads
// and writes) with no lock: the file is only replaced whole by a rename,
// and every creator returns what it reads back.
#pragma once

#include <filesystem>

#include "remote/crypto.hpp"
#include "remote/error.hpp"

namespace tessarin::remote {

struct Identity {
  Key32 private_key{};
  Key32 public_key{};

  static Identity from_private_key(const Key32& private_key);
  // Reads the key, creating and storing one when the file is missing. A
  // file that exists but does not read is never replaced.
  static RemoteResult<Identity> load_or_create(const std::filesystem::path& data_dir);
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::filesystem::path identity_path(const std::filesystem::path& data_dir);

}  // namespace tessarin::remote
