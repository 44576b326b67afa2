// A response body streamed to a file with its SHA-256 computed on the way,
// so a download is checked without being read again and never held in
// memory whole (release archives, agent program downloads).
//
// One download at a time: the sink runs on the client's strand while the
// transfer lives, finish() after the request has ended. Open and finish
// block (file-system calls): run them on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/http/request.hpp"

namespace tessarin::http {

class DigestingFile : public std::enable_shared_from_this<DigestingFile> {
public:
  // Creates (or empties) `path`, mode 0600; "creating {path}" on failure.
  static Result<std::shared_ptr<DigestingFile>> create(const std::filesystem::path& path);
  ~DigestingFile();
  DigestingFile(const DigestingFile&) = delete;
  DigestingFile& operator=(const DigestingFile&) = delete;

  // Writes each piece whole and feeds it to the digest; a failed write
  // ("writing download") ends the request and is kept for write_failure().
  // The sink holds this object for as long as the transfer keeps it.
  BodySink sink();
  const std::optional<Error>& write_failure() const noexcept { return write_failure_; }
  // Flushes and closes the file ("flushing download"); the digest as 64
  // lower-case hexadecimal digits.
  Result<std::string> finish();

private:
  struct State;
  explicit DigestingFile(std::unique_ptr<State> state);
  Result<void> take(std::string_view piece);

  std::unique_ptr<State> state_;
  std::optional<Error> write_failure_;
};

}  // namespace tessarin::http
