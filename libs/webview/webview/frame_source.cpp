#include "webview/frame_source.hpp"

#include "webview/glib_ptr.hpp"

namespace tessarin::webview {

TakenFrame take_frame(GtkOffscreenWindow* window, std::uint32_t width, std::uint32_t height, double scale) {
  TakenFrame taken;
  auto image = GRef<GdkPixbuf>::adopt(gtk_offscreen_window_get_pixbuf(window));
  if (!image) return taken;
  const int w = gdk_pixbuf_get_width(image.get());
  const int h = gdk_pixbuf_get_height(image.get());
  if (w <= 0 || h <= 0) return taken;
  const auto uw = static_cast<std::uint32_t>(w);
  const auto uh = static_cast<std::uint32_t>(h);
  if (uw > max_frame_side || uh > max_frame_side) {
    taken.outcome = FrameOutcome::too_large;
    return taken;
  }
  if (uw != width || uh != height) {
    taken.outcome = FrameOutcome::not_yet;
    return taken;
  }
  const int channels = gdk_pixbuf_get_n_channels(image.get());
  if (gdk_pixbuf_get_bits_per_sample(image.get()) != 8 || (channels != 3 && channels != 4)) return taken;
  taken.payload = build_frame_payload(gdk_pixbuf_read_pixels(image.get()), uw, uh,
                                      static_cast<std::size_t>(gdk_pixbuf_get_rowstride(image.get())), channels,
                                      static_cast<float>(scale));
  taken.outcome = FrameOutcome::ready;
  return taken;
}

}  // namespace tessarin::webview
