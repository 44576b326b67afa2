// The whole-screen back end through which computer use sees the screen and
// sends input, and asks the guards' questions (the app in front or under a
// point, secure keyboard input, a password on the clipboard). Linux has no
// whole-screen mode: `NoWholeScreen` refuses every screen operation and
// answers the guards' questions with "nothing there".
//
// Implementations are called from blocking worker threads, one call at a
// time (the controller's call lock), except `permissions` and `available`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/computer_use/computer_use_error.hpp"
#include "engine/computer_use/input_steps.hpp"
#include "engine/computer_use/off_limits.hpp"

namespace tessarin::engine::computer_use {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Tightly packed 8-bit RGBA rows, top row first.
struct Capture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PermissionState {
  Permission kind = Permission::Accessibility;
  bool granted = false;
  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

// A back end's error: a missing permission, or a text.
struct BackendError {
  std::optional<Permission> missing;
  std::string text;
};
template <class T>
using BackendResult = std::expected<T, BackendError>;

class ComputerUseBackend {
public:
  virtual ~ComputerUseBackend() = default;
  // Computer use can run here at all.
  virtual bool available() const = 0;
  virtual BackendResult<ScreenRect> primary_display() = 0;
  virtual BackendResult<Capture> capture(ScreenRect area) = 0;
  virtual BackendResult<void> send(const InputStep& step) = 0;
  virtual std::vector<PermissionState> permissions() const = 0;
  virtual void on_enable() = 0;
  virtual std::optional<AppInfo> front_app() = 0;
  virtual bool secure_input() = 0;
  virtual std::optional<AppInfo> app_at(double x, double y) = 0;
  virtual bool clipboard_holds_password() = 0;
};

// `Permission` or `Platform` for a back end's error.
ComputerUseError backend_error(const BackendError& error);

// The back end of a system without a whole-screen mode: `available` says
// whether the desktop tool was found when computer use was set up.
class NoWholeScreen final : public ComputerUseBackend {
public:
  explicit NoWholeScreen(bool tool_found) : tool_found_(tool_found) {}
  bool available() const override { return tool_found_; }
  BackendResult<ScreenRect> primary_display() override { return refusal(); }
  BackendResult<Capture> capture(ScreenRect) override { return refusal(); }
  BackendResult<void> send(const InputStep&) override { return refusal(); }
  std::vector<PermissionState> permissions() const override { return {}; }
  void on_enable() override {}
  std::optional<AppInfo> front_app() override { return std::nullopt; }
  bool secure_input() override { return false; }
  std::optional<AppInfo> app_at(double, double) override { return std::nullopt; }
  bool clipboard_holds_password() override { return false; }

private:
  static std::unexpected<BackendError> refusal() {
    return std::unexpected(BackendError{std::nullopt, std::string(no_screen_mode)});
  }
  bool tool_found_;
};

}  // namespace tessarin::engine::computer_use
