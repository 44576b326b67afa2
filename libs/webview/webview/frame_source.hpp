// Taking a page's frame from its offscreen window, with the size rules the
// two programs share: an image is sent only at the size the parent asked
// for and never above 8192 pixels a side.
#pragma once

#include <cstdint>
#include <optional>

#include <gtk/gtk.h>

#include "webview/frame_builder.hpp"

namespace tessarin::webview {

enum class FrameOutcome {
  ready,      // the payload holds the frame
  no_image,   // the window has nothing to show yet
  too_large,  // dropped: a side above 8192
  not_yet,    // the window has not taken the asked size: try again next tick
};

struct TakenFrame {
  FrameOutcome outcome = FrameOutcome::no_image;
  FramePayload payload;
};

TakenFrame take_frame(GtkOffscreenWindow* window, std::uint32_t width, std::uint32_t height, double scale);

}  // namespace tessarin::webview
