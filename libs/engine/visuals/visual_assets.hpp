// The checks of a published visual's assets: how many, their names, their
// base64 and their sizes. The first failure is the agent's message.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace tessarin::engine::visuals {

inline constexpr std::size_t max_assets = 16;
inline constexpr std::size_t max_asset_name_bytes = 64;
inline constexpr std::size_t max_asset_bytes = 8 * 1024 * 1024;
inline constexpr std::size_t max_assets_total_bytes = 10 * 1024 * 1024;

struct VisualAsset {
  std::string name;
  std::string bytes;
};

// A name of 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", not
// beginning with ".".
bool is_plain_asset_name(std::string_view name);

// The assets decoded in name order, or the first refusal.
std::expected<std::vector<VisualAsset>, std::string> decode_visual_assets(
    const std::map<std::string, std::string>& assets);

}  // namespace tessarin::engine::visuals
