// The GLSL check of a shader pass: the pass is wrapped in the fixed prelude
// (the contract with the renderer), the input defines and the entry
// wrapper, then parsed and validated by `tessarin-shader-check`, a child
// under time and memory limits: a pass is outside input, and glslang's
// preprocessor can be made to expand without end. Messages name the pass's
// own lines.
//
// Blocking; call it where the visual runs (the blocking pool).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/clock.hpp"

namespace tessarin::visuals {

inline constexpr std::size_t max_shader_bytes = 65'536;
inline constexpr std::size_t max_shader_inputs = 16;

// The 34 lines every pass is compiled after.
extern const std::string_view shader_prelude;
// What follows the pass: the entry point calling its mainImage.
extern const std::string_view shader_entry_wrapper;

// The prelude and one define per input (the first 16).
std::string shader_head(const std::vector<std::string>& inputs);
// The pass with its "precision ..." lines blanked, as the check compiles it.
std::string blank_precision_lines(std::string_view pass);

struct ShaderCheckLimits {
  std::reference_wrapper<const rt::Clock> clock;  // runs the wall-clock limit
  std::filesystem::path program;  // empty: next to the running program
  std::chrono::milliseconds cpu_time{10'000};
  std::chrono::milliseconds wall_time{30'000};
  std::size_t memory_bytes = 1024u * 1024 * 1024;
};

// Remembers what was checked in one run, so that each distinct pass is
// checked once.
using ShaderCheckCache = std::map<std::string, std::optional<std::string>, std::less<>>;

// Nothing on success, else the message.
std::expected<void, std::string> check_shader_pass(std::string_view pass, const std::vector<std::string>& inputs,
                                                   ShaderCheckCache* cache, const ShaderCheckLimits& limits);

}  // namespace tessarin::visuals
