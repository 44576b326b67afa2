// Key chords as agents write them ("ctrl+shift+esc", "win+r", "f5", "a"),
// read once for every tool that presses keys, and the three chords that
// switch away from the app.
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

// Super+Tab, Super+Shift+Tab and Super+Space: they leave the app.
bool is_app_switch_shortcut(const KeyChord& chord);

}  // namespace tessarin::engine::computer_use
