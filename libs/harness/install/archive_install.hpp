// Pinned server archives installed into the adapters folder: a download with
// size and stall limits whose SHA-512 digest must match the pinned one, a
// ZIP extraction that refuses unsafe names, links and oversize archives, a
// marker holding the stamp, and one rename into place.
//
// `install_archive` runs on the runtime under the process-wide install lock;
// the download goes through the HTTP client (the body is hashed and written
// on the client's strand as it arrives), the extraction runs on the
// blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/http/client.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::archive_install {

inline constexpr std::uint64_t max_archive_bytes = 0x30000000;   // 768 MiB
inline constexpr std::uint64_t max_entries = 4096;
inline constexpr std::uint64_t max_extracted_bytes = 0x80000000;  // 2048 MiB
// The longest wait for the next piece of the body, the first one included.
inline constexpr std::chrono::seconds max_body_stall{60};

struct ServerArchive {
  std::string install_name;
  std::string version;
  std::string url;
  std::string executable;
  std::string stamp;
  std::optional<std::string> sha512;
  std::string display_name;
};

// The installed executable when the marker in the archive's folder under
// the adapters folder of `env` holds `stamp`.
std::optional<std::filesystem::path> has_marker(const std::string& install_name, const std::string& version,
                                                const std::string& executable, const std::string& stamp,
                                                const env::Environment& env);

// Installs into the adapters folder of `env`. The download's stall limit
// runs on `http`'s clock (tests pass a simulated one); `http` must outlive
// the call.
rt::Awaitable<HarnessResult<std::filesystem::path>> install_archive(ServerArchive archive, http::Client& http,
                                                                    env::Environment env);

HarnessResult<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                const std::filesystem::path& protected_path);

// The relative path an entry name stands for; nullopt when it is unsafe.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

Result<void> make_files_executable(const std::filesystem::path& folder);

}  // namespace tessarin::harness::archive_install
