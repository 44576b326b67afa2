// One desktop request checked and turned into the desktop tool's argument
// list, with what it touches: the app, window or ref it aims at, the screen
// points it acts on, the key it presses, how long it may take, and the marks
// the guards read before it runs.
//
// Pure: reads nothing but the request, runs nothing, keeps no state. Every
// refusal is one line for the agent; a refused request sends nothing.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace tessarin::engine::computer_use {

// A refusal text for the agent, or the value.
template <class T>
using Checked = std::expected<T, std::string>;

enum class TargetKind : std::uint8_t { None = 0, App = 1, Window = 2, Ref = 3 };

// What a request aims at; `text` is what the request gave (an app name or
// bundle id, a window id from list-windows, an element ref).
struct CommandTarget {
  TargetKind kind = TargetKind::None;
  std::string text;
  friend bool operator==(const CommandTarget&, const CommandTarget&) = default;
};

struct ScreenPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

struct DesktopCommand {
  CommandTarget target;
  std::string command;
  // The tool's arguments; the first is the command name.
  std::vector<std::string> args;
  std::vector<ScreenPoint> points;
  // The key or chord of `press`.
  std::optional<std::string> key;
  // The `to` ref of a drag that starts at a ref.
  std::optional<std::string> drop_ref;
  // The app a notification command names besides its target.
  std::optional<std::string> app;
  std::chrono::nanoseconds deadline = std::chrono::seconds(45);
  // The command changes something.
  bool acts = false;
  // The command reads or writes an element's text.
  bool touches_text = false;
  // The command delivers text through the keyboard (`type`, `press`): with
  // `touches_text` it must never run while a password field has secure input.
  bool sends_keystrokes = false;
  // The command takes over the user's real pointer or brings a window forward.
  bool takes_pointer = false;
  // The command reads or writes the clipboard or notifications.
  bool uses_personal_data = false;
};

// The request (consumed) as a command, or the refusal.
Checked<DesktopCommand> desktop_command_args(json::Value request);

// The steps of a batch (already 1 to 32), one command each in order, or the
// first refusal as "step {n}: {message}".
Checked<std::vector<DesktopCommand>> desktop_batch_steps(std::vector<json::Value> steps);

// A number as the tool reads it: the shortest decimal form that reads back
// the same, no fraction when whole, never an exponent.
std::string number_text(double value);

}  // namespace tessarin::engine::computer_use
