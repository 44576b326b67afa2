// The file side of design pages in a chat's checkout: resolving a page or
// asset path under `designs/`, reading an asset with its MIME type and
// limit, writing an export into `designs/exports/`, and writing
// `designs/canvas.json` under an expected-hash check.
//
// Paths come from agents, the window and the user's other devices. A path
// is resolved to its canonical form for the messages, then the file is
// opened beneath a descriptor of the checkout with no link followed
// anywhere, so the `designs/` rule holds for the file actually opened even
// when a link is swapped in mid-call. Exports and the canvas are written
// through descriptors of `designs` and `designs/exports`, each opened with
// O_NOFOLLOW: a link placed there is refused, never written through.
//
// Blocking calls, run on the blocking pool by the methods. Canvas writes
// take one process-wide lock (compare and write are one step for this
// engine's writers); everything else takes none.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/design/design_error.hpp"

namespace tessarin::engine::design {

struct ResolvedDesignFile {
  std::filesystem::path abs;  // canonical, links followed
  std::string rel;            // normalised form of what was asked for
};

struct DesignAsset {
  std::string bytes;
  std::string mime;
};

struct CanvasWrite {
  bool written = false;
  std::optional<std::string> hash;
};

inline constexpr std::size_t export_limit = 25 * 1024 * 1024;
inline constexpr std::size_t canvas_text_limit = 1024 * 1024;
inline constexpr std::size_t canvas_read_limit = 4 * 1024 * 1024;

DesignResult<ResolvedDesignFile> resolve_file(const std::filesystem::path& root, std::string_view input);
DesignResult<DesignAsset> read_asset(const std::filesystem::path& root, std::string_view input);

// The bytes of an asset handed on as they are read, for a caller that
// encodes them at once instead of holding the whole file: first its MIME type
// and the size the open file reports, then its bytes in pieces of
// asset_piece_bytes (a multiple of three) but for the last. The same checks
// and limits as read_asset. False when the file's length turned out not to
// be that size (it was written to meanwhile); the caller then reads it again.
inline constexpr std::size_t asset_piece_bytes = 3 * 64 * 1024;
using AssetSizeSink = std::function<void(std::string_view mime, std::size_t size)>;
using AssetPieceSink = std::function<void(std::string_view bytes)>;
DesignResult<bool> stream_asset(const std::filesystem::path& root, std::string_view input, const AssetSizeSink& sized,
                                const AssetPieceSink& piece);
// The normalised relative path of the written export.
DesignResult<std::string> write_export(const std::filesystem::path& root, std::string_view input,
                                       std::string_view bytes);
DesignResult<CanvasWrite> write_canvas(const std::filesystem::path& root, std::string_view text,
                                       const std::optional<std::string>& expected_hash);

// SHA-256 as 64 lowercase hexadecimal digits.
std::string content_hash(std::string_view bytes);

}  // namespace tessarin::engine::design
