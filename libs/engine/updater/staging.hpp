// Staging a release into the managed install: the archive streamed from the
// feed to disk with its SHA-256 computed on the way, refused unless the
// manifest names that digest and it matches; only then unpacked with `tar`,
// its program asked for its version, and moved to R/{version}.
//
// stage_release keeps no state; two runs for one version in one engine
// would share a staging folder, so the caller serialises them (Updater's
// staging lock). The blocking file steps run on the blocking pool, the
// children are awaited on the runtime.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "engine/updater/release_feed.hpp"

namespace tessarin::engine::updater {

// The program every release carries at the top of its folder; its --version
// prints this name, a blank and the version (the engine's own line).
inline constexpr std::string_view program_name = "tessarin";

// "tessarin-{version}-linux-x86_64.tar.gz"
std::string archive_name(std::string_view version);
// The archive's name while it downloads: its last extension made ".partial".
std::string partial_name(std::string_view archive);

struct StageConfig {
  std::filesystem::path root;  // R, the managed install
  FeedConfig feed;
  std::chrono::milliseconds version_check_limit{30'000};
  std::chrono::milliseconds unpack_limit{600'000};
  // In the staging folder's name.
  long pid = 0;
};

// R/{version} holding a verified program of that version, or why not.
rt::Awaitable<Result<std::filesystem::path>> stage_release(const StageConfig& config, const ReleaseInfo& release);

}  // namespace tessarin::engine::updater
