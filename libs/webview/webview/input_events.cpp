#include "webview/input_events.hpp"

#include <cstring>

namespace tessarin::webview {

std::optional<InputKind> input_kind(std::string_view cmd) {
  if (cmd == "move") return InputKind::move;
  if (cmd == "down") return InputKind::down;
  if (cmd == "up") return InputKind::up;
  if (cmd == "scroll") return InputKind::scroll;
  if (cmd == "key_down") return InputKind::key_down;
  if (cmd == "key_up") return InputKind::key_up;
  return std::nullopt;
}

guint keyval_for(const std::string& key) {
  guint keyval = gdk_keyval_from_name(key.c_str());
  if (keyval != GDK_KEY_VoidSymbol || key.empty()) return keyval;
  const gunichar c = g_utf8_get_char_validated(key.c_str(), static_cast<gssize>(key.size()));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return GDK_KEY_VoidSymbol;
  return gdk_unicode_to_keyval(c);
}

namespace {

GdkEventType event_type(InputKind kind) {
  switch (kind) {
    case InputKind::move: return GDK_MOTION_NOTIFY;
    case InputKind::down: return GDK_BUTTON_PRESS;
    case InputKind::up: return GDK_BUTTON_RELEASE;
    case InputKind::scroll: return GDK_SCROLL;
    case InputKind::key_down: return GDK_KEY_PRESS;
    case InputKind::key_up: return GDK_KEY_RELEASE;
  }
  return GDK_NOTHING;
}

bool is_key(InputKind kind) { return kind == InputKind::key_down || kind == InputKind::key_up; }

}  // namespace

void deliver_input(GtkWidget* view, InputKind kind, const Command& command, double scale) {
  GdkWindow* window = gtk_widget_get_window(view);
  if (window == nullptr) return;
  GdkEvent* event = gdk_event_new(event_type(kind));
  event->any.window = GDK_WINDOW(g_object_ref(window));
  event->any.send_event = TRUE;
  if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window))) {
    GdkDevice* device = is_key(kind) ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat);
    gdk_event_set_device(event, device);
    // GTK's gestures (WebKit takes clicks through one) drop events without
    // a source device.
    gdk_event_set_source_device(event, device);
  }
  const auto time = static_cast<guint32>(g_get_monotonic_time() / 1000);
  const auto state = static_cast<guint>(command.u32("mods"));
  const double x = command.number("x") * scale;
  const double y = command.number("y") * scale;
  switch (kind) {
    case InputKind::move:
      event->motion.time = time;
      event->motion.state = state;
      event->motion.x = x;
      event->motion.y = y;
      break;
    case InputKind::down:
    case InputKind::up:
      event->button.time = time;
      event->button.state = state;
      event->button.x = x;
      event->button.y = y;
      event->button.button = command.u32("button");
      break;
    case InputKind::scroll:
      event->scroll.time = time;
      event->scroll.state = state;
      event->scroll.x = x;
      event->scroll.y = y;
      event->scroll.direction = GDK_SCROLL_SMOOTH;
      // Wheel deltas are in scroll units, not pixels: no scaling.
      event->scroll.delta_x = command.number("dx");
      event->scroll.delta_y = command.number("dy");
      break;
    case InputKind::key_down:
    case InputKind::key_up: {
      const std::string text = command.string("text");
      event->key.time = time;
      event->key.state = state;
      event->key.keyval = keyval_for(command.string("key"));
      event->key.string = g_strndup(text.data(), text.size());
      event->key.length = static_cast<gint>(text.size());
      GdkKeymapKey* keys = nullptr;
      gint n_keys = 0;
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(window)),
                                            event->key.keyval, &keys, &n_keys) &&
          n_keys > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
      }
      g_free(keys);
      break;
    }
  }
  if (kind == InputKind::down) gtk_widget_grab_focus(view);
  gtk_widget_event(view, event);
  gdk_event_free(event);
}

}  // namespace tessarin::webview
