// The input a whole-screen action becomes: pointer moves, button and key
// presses and releases, wheel steps, typed characters and pauses, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "engine/computer_use/key_chord.hpp"

namespace tessarin::engine::computer_use {

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

struct MoveTo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const MoveTo&, const MoveTo&) = default;
};
struct ButtonStep {
  MouseButton button = MouseButton::Left;
  bool press = true;
  friend bool operator==(const ButtonStep&, const ButtonStep&) = default;
};
struct Wheel {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct CharStep {
  std::string text;
  friend bool operator==(const CharStep&, const CharStep&) = default;
};
struct KeyEvent {
  Key key;
  bool press = true;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};
struct Pause {
  std::chrono::milliseconds duration{};
  friend bool operator==(const Pause&, const Pause&) = default;
};

using InputStep = std::variant<MoveTo, ButtonStep, Wheel, CharStep, KeyEvent, Pause>;

}  // namespace tessarin::engine::computer_use
