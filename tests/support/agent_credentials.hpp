// Credential documents in the agent programs' own forms for tests: an
// unsigned JWT with chosen claims, and a file's permission bits.
//
// Header-only, stateless, safe from any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"

namespace tessarin::test {

// A JWT whose payload is `claims` in base64url without padding.
inline std::string unsigned_jwt(std::string_view claims) {
  auto payload = bytes::base64_encode(claims);
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  for (auto& c : payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "eyJhbGciOiJub25lIn0." + payload + ".sig";
}

// The permission bits of `path` (a failed stat is a test failure).
inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

}  // namespace tessarin::test
