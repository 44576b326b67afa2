/*
 * Copies an image lying under a given root into the upload store, under a name made from a key and
 * the type its first bytes show. The source is resolved, opened beneath the root and copied into a
 * pending file. Its size, identity and path are then compared with what was seen at opening, and
 * only a source that stayed the same is published, as the last step.
 */
#include "engine/uploads/generated_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/bytes/sha256.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/uploads/store_files.hpp"

namespace tessarin::engine::uploads {

namespace {

constexpr std::size_t copy_block = 8 * 1024;

struct Sniffed {
  std::string_view extension;
  std::string_view mime_type;
};

std::optional<Sniffed> sniff_image(std::string_view head) {
  // The length checks also keep `substr(8, 4)` below in range, as it throws when the start lies
  // past the end. Bytes 4 to 7 of a RIFF file hold its length and are not compared.
  if (head.size() < 3) return std::nullopt;
  if (head.size() >= 8 && head.starts_with("\x89PNG\r\n\x1a\n")) return Sniffed{"png", "image/png"};
  if (head.starts_with("\xff\xd8\xff")) return Sniffed{"jpg", "image/jpeg"};
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return Sniffed{"webp", "image/webp"};
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return Sniffed{"gif", "image/gif"};
  return std::nullopt;
}

bool same_file(const struct stat& a, const struct stat& b) {
  // The change time is compared too, because a program can set the modification time back but not
  // this one.
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::unexpected<Error> invalid() { return fail(std::string(invalid_generated_image)); }

Result<std::filesystem::path> canonical_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  return out;
}

Result<std::size_t> read_some(int fd, char* into, std::size_t count) {
  while (true) {
    auto n = ::read(fd, into, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(io_error(errno));
  }
}

}  // namespace

Result<StoredImage> import_generated_image(std::string_view source, const std::filesystem::path& root,
                                           std::string_view key, const UploadStore& store) {
  if (source.empty() || source.front() != '/') return invalid();
  auto real_root = canonical_of(root);
  if (!real_root) return std::unexpected(real_root.error());
  auto real_source = canonical_of(std::filesystem::path(std::string(source)));
  if (!real_source) return std::unexpected(real_source.error());
  // With root /a/img, /a/img/x/1.png gives x/1.png, /a/b.png gives ../b.png and the root itself
  // gives "."; the last two are refused. Both paths are canonical, so no link or ".." is left to
  // mislead the comparison.
  auto rel = real_source->lexically_relative(*real_root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return invalid();

  auto root_fd = fs::open_folder(*real_root, fs::FolderAccess::resolve_only);
  if (!root_fd) return std::unexpected(io_error(root_fd.error()));
  struct stat before {};
  // Looked at before opening, so a pipe or device is refused without being opened.
  if (::lstat(real_source->c_str(), &before) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(before.st_mode)) return invalid();
  auto opened = fs::open_regular_beneath(root_fd->get(), rel.string());
  // A link put in place since the path was resolved ends the walk.
  if (!opened) {
    const auto code = opened.error().error.code();
    return std::unexpected(io_error(code ? code.value() : ELOOP));
  }
  const fs::UniqueFd fd = std::move(opened->fd);
  // Replaces the values taken by path with those of the file really opened; the later comparisons
  // rest on these.
  if (::fstat(fd.get(), &before) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) > largest_generated_image) return invalid();

  // Twelve bytes cover the longest signature, WebP's; a shorter file can still match one of the
  // others.
  std::array<char, 12> head{};
  auto head_size = read_some(fd.get(), head.data(), head.size());
  if (!head_size) return std::unexpected(head_size.error());
  auto type = sniff_image(std::string_view(head.data(), *head_size));
  if (!type) return invalid();

  if (auto r = create_folders(store.primary()); !r) return std::unexpected(r.error());
  auto folder = canonical_of(store.primary());
  if (!folder) return std::unexpected(folder.error());
  const std::string display = "generated." + std::string(type->extension);
  // The key is hashed, so it may hold characters a file name cannot; the same key and image type
  // lead to the same path.
  const auto target = *folder / (bytes::sha256_hex(key) + "-" + display);

  if (auto r = create_folders(store.temp_dir()); !r) return std::unexpected(r.error());
  auto file = PendingFile::create(store.temp_dir());
  if (!file) return std::unexpected(file.error());
  if (auto r = file->append(std::string_view(head.data(), *head_size)); !r) return std::unexpected(r.error());
  // The head has already been read from the descriptor, so it is appended first and the loop goes
  // on after it.
  std::uint64_t total = *head_size;
  std::array<char, copy_block> block{};
  // One byte past the limit tells a file that grew.
  while (total <= largest_generated_image) {
    // At exactly the limit one byte is still asked for; if it comes, the total passes the limit
    // and the import is refused below.
    auto want = std::min<std::uint64_t>(block.size(), largest_generated_image + 1 - total);
    auto n = read_some(fd.get(), block.data(), want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto r = file->append(std::string_view(block.data(), *n)); !r) return std::unexpected(r.error());
    total += *n;
  }
  if (total != static_cast<std::uint64_t>(before.st_size) || total > largest_generated_image) return invalid();
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !same_file(before, after)) return invalid();
  // The descriptor keeps showing the opened file even if another took its place, so the path is
  // resolved and compared once more.
  auto again = canonical_of(std::filesystem::path(std::string(source)));
  if (!again || *again != *real_source) return invalid();
  struct stat at_path {};
  if (::stat(again->c_str(), &at_path) != 0 || !same_file(before, at_path)) return invalid();

  if (auto r = file->publish(target); !r) return std::unexpected(r.error());
  return StoredImage{.path = text::decode_lossy(target.string()),
                     .name = display,
                     .mime_type = std::string(type->mime_type),
                     .size = total};
}

}  // namespace tessarin::engine::uploads
