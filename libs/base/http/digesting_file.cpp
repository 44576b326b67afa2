/*
 * Writes a response body to disk and hashes the same bytes as they pass. create() opens the file,
 * sink() hands out the callback through which each piece reaches take(), and finish() flushes,
 * closes and returns the digest. finish() comes last and once, since it gives up the descriptor.
 */
#include "base/http/digesting_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/fs/write_all.hpp"

namespace tessarin::http {

struct DigestingFile::State {
  fs::UniqueFd file;
  bytes::Sha256 digest;
};

DigestingFile::DigestingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
DigestingFile::~DigestingFile() = default;

Result<std::shared_ptr<DigestingFile>> DigestingFile::create(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!state->file) return fail(Error::os(errno).context(fmt::format("creating {}", path.string())));
  // The constructor is private, so make_shared cannot reach it; shared ownership from the start is
  // what shared_from_this() in sink() needs.
  return std::shared_ptr<DigestingFile>(new DigestingFile(std::move(state)));
}

BodySink DigestingFile::sink() {
  // The transfer may outlive a task that was cut short.
  return [self = shared_from_this()](std::string_view piece) { return self->take(piece); };
}

Result<void> DigestingFile::take(std::string_view piece) {
  // Hashed before the write, so after a failed write the digest no longer describes the file.
  state_->digest.update(piece);
  if (auto put = fs::write_all(state_->file.get(), piece); !put) {
    write_failure_ = std::move(put.error()).context("writing download");
    return fail(*write_failure_);
  }
  return {};
}

Result<std::string> DigestingFile::finish() {
  if (::fsync(state_->file.get()) != 0) return fail(Error::os(errno).context("flushing download"));
  // release() comes first so that UniqueFd does not close the descriptor a second time.
  if (::close(state_->file.release()) != 0) return fail(Error::os(errno).context("flushing download"));
  return state_->digest.hex();
}

}  // namespace tessarin::http
