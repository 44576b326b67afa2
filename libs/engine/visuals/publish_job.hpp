// The blocking half of PublishVisual: test-run the script, then write the
// script, its assets and their manifest into the uploads folder. On the
// blocking pool only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/visuals/visual_assets.hpp"
#include "rpc/error.hpp"

namespace tessarin::engine::visuals {

struct PublishJob {
  std::string visual_id;  // "v:" and a random UUID
  std::string script;
  std::vector<VisualAsset> assets;  // checked, in name order
  std::filesystem::path folder;     // the uploads folder
  std::reference_wrapper<const rt::Clock> clock;  // times the test run's budgets
};

struct CheckedVisual {
  std::uint64_t interactions = 0;
  std::vector<std::string> printed;
  std::filesystem::path script_path;
};

// The FNV-1a 64-bit hash of the bytes: a visual's seed from its id.
std::uint64_t fnv1a_64(std::string_view bytes);

// The stem of a visual's stored files: the id made safe for a file name.
std::string visual_file_base(std::string_view visual_id);

// Test-runs and stores the visual; a failed run is a bad-params error
// ("visual script failed: ...") and writes nothing.
Result<CheckedVisual> publish_visual_job(PublishJob job);

// Removes a published visual's files; every failure is ignored.
void remove_published_visual(const std::filesystem::path& folder, std::string_view visual_id);

// Writes `bytes` to folder/name through a hidden temporary file renamed
// over the target.
Result<void> write_file_atomically(const std::filesystem::path& folder, const std::string& name,
                                   std::string_view bytes);

}  // namespace tessarin::engine::visuals
