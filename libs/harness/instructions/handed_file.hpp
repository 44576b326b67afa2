// The project's instruction text handed to a program that takes it only
// as a file: written whole into the engine's temporary folder, where no
// agent writes (base/fs/engine_temp.hpp), and removed with its holder,
// which the launch keeps for as long as the program runs.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/error.hpp"

namespace tessarin::harness::instructions {

class HandedFile {
public:
  explicit HandedFile(std::filesystem::path path) : path_(std::move(path)) {}
  HandedFile(const HandedFile&) = delete;
  HandedFile& operator=(const HandedFile&) = delete;
  ~HandedFile();
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// None for an empty text. Blocking.
Result<std::unique_ptr<HandedFile>> hand_text(std::string_view label, std::string_view text,
                                              const env::Environment& env);

}  // namespace tessarin::harness::instructions
