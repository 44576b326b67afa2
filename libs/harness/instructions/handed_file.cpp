/*
 * Writes text to a temporary file whose lifetime follows the returned holder; empty text succeeds
 * with a null pointer, which callers must check.
 */
#include "harness/instructions/handed_file.hpp"

#include "base/fs/engine_temp.hpp"

namespace tessarin::harness::instructions {

// The error code overload keeps the destructor from throwing.
HandedFile::~HandedFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

Result<std::unique_ptr<HandedFile>> hand_text(std::string_view label, std::string_view text,
                                              const env::Environment& env) {
  if (text.empty()) return std::unique_ptr<HandedFile>();
  auto written = fs::write_engine_temp_file(label, ".md", text, env);
  if (!written) return fail(std::move(written.error()));
  return std::make_unique<HandedFile>(std::move(*written));
}

}  // namespace tessarin::harness::instructions
