// Key chords as agents write them ("ctrl+shift+esc", "win+r", "f5", "a"),
// read once for every tool that presses keys, and the chords that must not
// be sent: those that leave the app or open a shell or a run prompt, and
// those that open an editor's own terminal.
//
// Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/computer_use/desktop_command.hpp"

namespace tessarin::engine::computer_use {

enum class Modifier : std::uint8_t { Ctrl = 0, Shift = 1, Alt = 2, Meta = 3 };

enum class NamedKey : std::uint8_t {
  Enter, Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
  Left, Right, Up, Down, Space, PrintScreen, CapsLock, ContextMenu, Function
};

struct ModifierKey {
  Modifier modifier;
  friend bool operator==(const ModifierKey&, const ModifierKey&) = default;
};
struct Named {
  NamedKey key;
  // 1 to 24 for a function key, else 0.
  std::uint8_t number = 0;
  friend bool operator==(const Named&, const Named&) = default;
};
// One character, as its UTF-8 bytes.
struct Character {
  std::string text;
  friend bool operator==(const Character&, const Character&) = default;
};
using Key = std::variant<ModifierKey, Named, Character>;

struct KeyChord {
  // Each at most once, in order of first appearance.
  std::vector<Modifier> modifiers;
  // The chord as read: trimmed and ASCII-lowercased.
  std::string text;
  Key key;
};

Checked<KeyChord> parse_key_chord(std::string_view text);

// Chords that switch to another app or window: Super+Tab, Super+Shift+Tab
// and Super+Space (modifiers in that order), Alt+Tab and Alt+Shift+Tab.
bool is_app_switch_shortcut(const KeyChord& chord);

// Chords that open a shell, a console, a run prompt or a system screen
// outside the app: Super alone (the launcher), Ctrl+Alt+T, Super+T and
// Super+Enter (a terminal), Super+R, Super+X, Alt+F2 and Alt+Space (run
// prompts and the power menu), Ctrl+Alt+F1 to F12 (a text console),
// Ctrl+Shift+Esc (the task manager) and Ctrl+Alt+Del (the log-out or
// security screen). Modifiers in any order.
bool opens_system_prompt(const KeyChord& chord);

// Either of the two above: a system shortcut, which `press` never sends.
bool is_system_shortcut(const KeyChord& chord);
// The refusal of a system shortcut.
std::string system_shortcut_refusal(const KeyChord& chord);

// Ctrl+` (with Shift, or as Ctrl+~) and Ctrl+Shift+C or Cmd+Shift+C: in an
// editor with a terminal of its own (`has_built_in_terminal`), they open it.
bool opens_editor_terminal(const KeyChord& chord);

}  // namespace tessarin::engine::computer_use
