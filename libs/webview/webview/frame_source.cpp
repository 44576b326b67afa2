#include "webview/frame_source.hpp"

#include "webview/glib_ptr.hpp"

namespace tessarin::webview {

namespace {

// The general path, through an image of the window, for surfaces of another
// format.
TakenFrame take_frame_from_pixbuf(GtkOffscreenWindow* window, std::uint32_t width, std::uint32_t height,
                                  double scale) {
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

}  // namespace

TakenFrame take_frame(GtkOffscreenWindow* window, std::uint32_t width, std::uint32_t height, double scale) {
  TakenFrame taken;
  // The window's own surface, read in place: an image of it (a pixbuf)
  // would cost a conversion and a copy more per frame.
  cairo_surface_t* surface = gtk_offscreen_window_get_surface(window);
  if (surface == nullptr || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return taken;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr) return taken;
  const int w = gdk_window_get_width(gdk_window);
  const int h = gdk_window_get_height(gdk_window);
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
  cairo_surface_flush(surface);
  const cairo_rectangle_int_t area{0, 0, w, h};
  cairo_surface_t* image = cairo_surface_map_to_image(surface, &area);
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(image) == w &&
      cairo_image_surface_get_height(image) == h) {
    const cairo_format_t format = cairo_image_surface_get_format(image);
    if (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24) {
      const std::uint8_t* data = cairo_image_surface_get_data(image);
      const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(image));
      taken.payload = build_frame_payload_from_argb(data, uw, uh, stride, static_cast<float>(scale),
                                                    format == CAIRO_FORMAT_ARGB32);
      taken.outcome = FrameOutcome::ready;
    }
  }
  cairo_surface_unmap_image(surface, image);
  if (taken.outcome == FrameOutcome::ready) return taken;
  return take_frame_from_pixbuf(window, width, height, scale);
}

}  // namespace tessarin::webview
