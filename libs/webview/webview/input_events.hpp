// Mouse, wheel and keyboard commands turned into GDK events and delivered
// to a web view, as if the user had acted on its window. The parent sends
// pointer positions in logical pixels; the view works in device pixels.
#pragma once

#include <optional>
#include <string_view>

#include <gtk/gtk.h>

#include "webview/members.hpp"

namespace tessarin::webview {

enum class InputKind { move, down, up, scroll, key_down, key_up };

// The input command of that name, if it is one.
std::optional<InputKind> input_kind(std::string_view cmd);

// The keyval for `key`: a GDK key name (Return, a, F5), else the first
// character of `key`; GDK_KEY_VoidSymbol when neither gives one.
guint keyval_for(const std::string& key);

// Builds the event from the command's members and delivers it to `view`,
// whose GDK window must exist.
void deliver_input(GtkWidget* view, InputKind kind, const Command& command, double scale);

}  // namespace tessarin::webview
