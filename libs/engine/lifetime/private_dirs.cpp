/*
 * Holds the start-up helpers for the data folder: making it, wording the errors when it cannot be
 * made or written, and producing random ids. Both error builders pass the cause through the same
 * text helper and keep its code. The UUID is built in steps from system random bytes, through hex,
 * to the hyphenated form.
 */
#include "engine/lifetime/private_dirs.hpp"

#include <cerrno>
#include <sys/random.h>
#include <sys/stat.h>

#include "base/fs/private_folder.hpp"


namespace tessarin::engine {

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (auto made = fs::create_private_folders(dir); !made) return fail(Error::io(made.error()));
  return {};
}

namespace {

// The system's own text of the cause.
std::string system_text(const Error& cause) {
  std::string why = cause.message();
  // Drops the four-character prefix so the cause reads naturally inside the longer sentence: "io:
  // No space left on device" becomes "No space left on device".
  if (why.starts_with("io: ")) why.erase(0, 4);
  return why;
}

}  // namespace

Error uncreatable_data_folder(const std::filesystem::path& data_dir, const Error& cause) {
  return Error::io("the data folder " + data_dir.string() + " cannot be created: " + system_text(cause) +
                       "; make its parent folder writable, move aside a file that stands in its way, or choose "
                       "another data folder with TESSARIN_DATA_DIR",
                   cause.code());
}

Error unusable_data_folder(const std::filesystem::path& data_dir, const std::filesystem::path& file,
                           const Error& cause) {
  const std::string why = system_text(cause);
  return Error::io("the data folder " + data_dir.string() + " cannot be used: " + why + " (writing " + file.string() +
                       "); make it writable, free space on its disk, or choose another data folder with "
                       "TESSARIN_DATA_DIR",
                   cause.code());
}

Result<void> random_bytes(std::byte* out, std::size_t n) {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop continues after those already
  // filled; on failure the buffer may be partly written.
  while (got < n) {
    auto r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os());
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

std::string to_hex(const std::byte* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned>(data[i]);
    // High nibble first: 0xA7 gives 'a', then '7'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

Result<std::string> random_uuid_v4() {
  std::array<std::byte, 16> b{};
  if (auto r = random_bytes(b.data(), b.size()); !r) return std::unexpected(r.error());
  // The top four bits become the version, 4, and the low four stay random: 0xFF becomes 0x4F.
  b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x40};
  // The top two bits become the variant, binary 10, so the first digit of the fourth group is 8,
  // 9, a or b: 0xFF becomes 0xBF.
  b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};
  auto hex = to_hex(b.data(), b.size());
  // Splits the 32 digits 8-4-4-4-12; four hyphens bring the length to 36.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace tessarin::engine
