// Pictures sent to agents and the change verdict's thumbnails: images fit
// inside 1280 × 800 (never enlarged), area-average scaling, a grey
// thumbnail of at most 96 × 54 and the share of its bytes that changed by
// more than 5, and PNG encoding of 8-bit RGBA.
//
// Pure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/computer_use/backend.hpp"

namespace tessarin::engine::computer_use {

inline constexpr float visible_change = 0.002f;

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height);
// Each target pixel the rounded average of its box of source pixels.
Capture resize_area(const Capture& source, std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> change_thumbnail(const Capture& capture);
// 1 when the lengths differ or are zero.
float change_ratio(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
BackendResult<std::string> encode_png(const Capture& capture);

}  // namespace tessarin::engine::computer_use
