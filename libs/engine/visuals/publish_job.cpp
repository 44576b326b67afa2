/*
 * Runs a visual's script first and touches the disk only when the run succeeds. Files then go out
 * in a fixed order: assets, the manifest that lists them, and the script last. All names grow from
 * one stem made from the visual's id, so removal needs just the folder and the id: it rebuilds the
 * script and manifest names and finds the assets through the manifest. A change to the naming
 * helpers must therefore serve both writing and removal.
 */
#include "engine/visuals/publish_job.hpp"

#include <map>
#include <memory>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/uploads/upload_names.hpp"
#include "visuals/runner/run_visual.hpp"

namespace tessarin::engine::visuals {
namespace {

std::string script_name(const std::string& base) { return base + "-visual.luau"; }
std::string manifest_name(const std::string& base) { return base + "-assets.json"; }
// With base "v_1", the asset "logo.png" is stored as "v_1-asset-logo.png".
std::string asset_name(const std::string& base, std::string_view asset) {
  return base + "-asset-" + uploads::sanitize_upload_name(asset);
}

Result<void> make_folder(const std::filesystem::path& folder) {
  if (auto made = fs::create_private_folders(folder); !made) return fail("io: " + made.error().code().message());
  return {};
}

// The error_code overload reports a failure without throwing, and a file that is already gone
// counts as no error.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Moves the bytes out of `assets`, leaving just the names behind; the table then serves both the
// test run and the writing.
tessarin::visuals::AssetTable asset_table(std::vector<VisualAsset>& assets) {
  auto table = std::make_shared<std::map<std::string, tessarin::visuals::AssetBytes, std::less<>>>();
  for (auto& asset : assets) {
    (*table)[asset.name] = std::make_shared<const std::string>(std::move(asset.bytes));
  }
  return table;
}

// Writes the asset files and the manifest; on a failure removes the asset
// files already written.
Result<void> write_assets(const std::filesystem::path& folder, const std::string& base, const tessarin::visuals::AssetTable& assets) {
  // The manifest is written after the last asset, so it never names a file that was not stored.
  if (auto made = make_folder(folder); !made) return made;
  std::vector<std::filesystem::path> written;
  std::vector<std::string> safe_names;
  auto undo = [&] {
    for (const auto& path : written) remove_quietly(path);
  };
  for (const auto& [name, bytes] : *assets) {
    auto file = asset_name(base, name);
    if (auto ok = write_file_atomically(folder, file, *bytes); !ok) {
      undo();
      return ok;
    }
    written.push_back(folder / file);
    // The manifest holds the sanitised name without the stem; removal adds the stem again through
    // `asset_name`.
    safe_names.push_back(uploads::sanitize_upload_name(name));
  }
  auto manifest = json::to_value_checked(safe_names);
  if (!manifest) {
    undo();
    return fail("serialize manifest: " + manifest.error().message());
  }
  if (auto ok = write_file_atomically(folder, manifest_name(base), json::write(*manifest)); !ok) {
    undo();
    return ok;
  }
  return {};
}

}  // namespace

// Each byte is mixed in by XOR before the multiplication, and overflow wraps modulo 2^64. Empty
// input gives the starting value itself.
std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // The unsigned type matters: a signed byte 0x80 would widen with ones in all the upper bits and
  // change the hash.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string visual_file_base(std::string_view visual_id) { return uploads::sanitize_upload_name(visual_id); }

Result<void> write_file_atomically(const std::filesystem::path& folder, const std::string& name, std::string_view bytes) {
  fs::ReplaceOptions how{.mode = 0600, .umask_applies = false, .temp_name = ".tmpXXXXXX"};
  auto written = fs::replace_file(folder / name, bytes, how);
  if (!written) {
    // A failed rename gets its own message; a failure at an earlier step is reported as plain
    // "io".
    if (written.error().step == fs::ReplaceStep::rename)
      return fail("failed to persist temporary file: " + written.error().error.message());
    return fail("io: " + written.error().error.message());
  }
  return {};
}

Result<CheckedVisual> publish_visual_job(PublishJob job) {
  auto assets = asset_table(job.assets);
  auto models = std::make_shared<tessarin::visuals::ModelCache>();
  // The seed comes from the id alone, so the same id gives the same seed.
  auto report = tessarin::visuals::run_visual(job.script, fnv1a_64(job.visual_id), assets, models,
                                              {.clock = job.clock});
  if (!report) return fail(Error::bad_params("visual script failed: " + report.error()));

  const auto base = visual_file_base(job.visual_id);
  if (!assets->empty()) {
    if (auto written = write_assets(job.folder, base, assets); !written) {
      return fail(std::move(written.error()));
    }
  }
  // Needed even after `write_assets`, which is skipped, along with its folder creation, when the
  // visual has no assets.
  auto stored = make_folder(job.folder);
  if (stored) stored = write_file_atomically(job.folder, script_name(base), job.script);
  if (!stored) {
    // The assets and manifest may already be on disk, so they are taken back through the manifest
    // just written.
    remove_published_visual(job.folder, job.visual_id);
    return fail(std::move(stored.error()));
  }
  return CheckedVisual{report->handlers, std::move(report->printed), job.folder / script_name(base)};
}

void remove_published_visual(const std::filesystem::path& folder, std::string_view visual_id) {
  const auto base = visual_file_base(visual_id);
  remove_quietly(folder / script_name(base));
  const auto manifest = folder / manifest_name(base);
  // The manifest has to be read before it is removed, as it is the one record of the asset names.
  // When it is missing or does not parse as an array, the script and manifest are still removed.
  if (auto text = fs::read_file(manifest)) {
    if (auto list = json::parse(*text); list && list->is_array()) {
      for (const auto& entry : list->as_array()) {
        // Sanitising again leaves a stored name unchanged and reduces an entry such as "../x" to
        // "x", so the path stays inside the folder.
        if (entry.is_string()) remove_quietly(folder / asset_name(base, entry.as_string()));
      }
    }
  }
  remove_quietly(manifest);
}

}  // namespace tessarin::engine::visuals
