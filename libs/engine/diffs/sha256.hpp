// SHA-256 written as 64 lowercase hexadecimal digits: the checksums of
// diffs and statuses and the content hashes of diff texts.
//
// A Sha256 belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tessarin::engine::diffs {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::string_view bytes);
  Sha256& update_byte(char byte) { return update(std::string_view(&byte, 1)); }
  std::string hex();

private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace tessarin::engine::diffs
