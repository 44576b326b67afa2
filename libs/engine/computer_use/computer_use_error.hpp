// Every failure an agent or the window can get from computer use, each with
// the one text it prints. Refusals of checks are `Message`; errors of a back
// end or the desktop tool are `Platform`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tessarin::engine::computer_use {

enum class Permission : std::uint8_t { ScreenRecording = 0, Accessibility = 1 };

struct ComputerUseError {
  enum class Kind : std::uint8_t {
    Unsupported, Off, Busy, InUse, PersonalDataOff, ScreenshotFirst, StaleImage, ClickMiss, TurnedOffDuring,
    PermissionMissing, OffLimits, SecureInput, NeedsFront, Message, Platform
  };
  Kind kind = Kind::Message;
  // InUse: the owner; OffLimits and NeedsFront: the app; Message, Platform: the text.
  std::string subject;
  // OffLimits: the reason.
  std::string reason;
  // StaleImage: the image named and the latest.
  std::uint64_t image = 0;
  std::uint64_t latest = 0;
  // ClickMiss: the distance in pixels.
  double distance = 0;
  Permission permission = Permission::Accessibility;

  static ComputerUseError of(Kind kind, std::string subject = {}, std::string reason = {}) {
    ComputerUseError e;
    e.kind = kind;
    e.subject = std::move(subject);
    e.reason = std::move(reason);
    return e;
  }
  static ComputerUseError message(std::string text) { return of(Kind::Message, std::move(text)); }
  static ComputerUseError platform(std::string text) { return of(Kind::Platform, std::move(text)); }
  static ComputerUseError in_use(std::string owner) { return of(Kind::InUse, std::move(owner)); }
  static ComputerUseError off_limits(std::string app, std::string reason) {
    return of(Kind::OffLimits, std::move(app), std::move(reason));
  }

  // The text shown to the agent or the window, as it is.
  std::string text() const;
};

template <class T>
using CuResult = std::expected<T, ComputerUseError>;

inline std::unexpected<ComputerUseError> cu_fail(ComputerUseError e) { return std::unexpected(std::move(e)); }

// The back end's refusal on a system without a whole-screen mode.
inline constexpr std::string_view no_screen_mode =
    "There is no whole-screen mode on this platform. Use the desktop tool, which works in one app through its "
    "accessibility tree.";

}  // namespace tessarin::engine::computer_use
