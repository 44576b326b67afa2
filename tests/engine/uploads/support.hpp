// Helpers of the upload store's tests: a store in a scratch folder, files
// of given bytes, and base64 without the code under test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "engine/uploads/upload_store.hpp"
#include "support/base64.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::uploads::testing {

using test::base64_of;
using test::decode64;

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes starting with `head`, the rest a hole.
inline void write_sized(const std::filesystem::path& path, std::string_view head, std::uint64_t size) {
  write_bytes(path, head);
  std::filesystem::resize_file(path, size);
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct StoreTest : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<UploadStore> store = std::make_shared<UploadStore>(dir / "uploads", std::nullopt);
};

}  // namespace tessarin::engine::uploads::testing
