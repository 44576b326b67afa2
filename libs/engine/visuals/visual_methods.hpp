// The arm of `PublishVisual`: checks, the blocking publish job, and the hand
// over to the chat's running turn.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::sessions {
class Sessions;
}

namespace tessarin::engine::visuals {

inline constexpr std::size_t max_visual_script_bytes = 262'144;

struct VisualServices {
  std::shared_ptr<sessions::Sessions> sessions;
  std::filesystem::path uploads_dir;  // where published visuals are stored
  std::reference_wrapper<const rt::Clock> clock;
};

Result<void> register_visual_methods(dispatch::MethodTableBuilder& table, VisualServices services);

}  // namespace tessarin::engine::visuals
