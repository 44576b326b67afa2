/*
 * Turns a failure's kind, and the fields that kind uses, into the one finished sentence that is
 * shown. Nothing is looked up here: the code that raised the error has already filled in the app,
 * owner, image numbers, distance or permission, and the switch only places them. Most texts also
 * say what was or was not sent and what to do next, so changing the wording changes what an agent
 * is told to try.
 */
#include "engine/computer_use/computer_use_error.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tessarin::engine::computer_use {

std::string ComputerUseError::text() const {
  switch (kind) {
    case Kind::Unsupported: return "Computer Use is not available on this platform yet.";
    case Kind::Off:
      return "Computer Use is off. Ask the user to turn it on in Tessarin (Settings → Computer Use); nothing was "
             "captured or sent.";
    case Kind::Busy:
      return "Another Computer Use call is still running. Send one action at a time and wait for its screenshot.";
    case Kind::InUse:
      return fmt::format("Computer Use is in use by another agent ({}). Try again when it is done.", subject);
    case Kind::PersonalDataOff:
      return "Reading the clipboard and notifications is off. Ask the user to turn on Clipboard and notifications in "
             "Settings → Computer Use; nothing was read or sent.";
    case Kind::ScreenshotFirst: return "Take a screenshot first: look at the screen before the first action.";
    case Kind::StaleImage:
      return fmt::format(
          "Image {} is not the latest one (the latest is {}). Coordinates must come from the most recent screenshot "
          "or zoom.",
          image, latest);
    case Kind::ClickMiss:
      // The distance is rounded to a whole pixel, with halves going away from zero, so 7.5 is
      // shown as 8 px. The cast gives the formatter a plain integer type.
      return fmt::format(
          "The last click, {} px from here, showed no visible change. Do not correct a miss by nudging coordinates: "
          "wait and look again, or zoom into the target and click using the zoom image's pixels.",
          static_cast<long long>(std::llround(distance)));
    case Kind::TurnedOffDuring: return "Computer Use was turned off during the action; the rest of it was not sent.";
    case Kind::PermissionMissing: {
      // One flag picks three pieces of the sentence. The last one differs from the first for
      // screen capture: the permission is called Screen Recording in the sentence, but the path
      // through System Settings uses the longer name of the settings page.
      const bool a = permission == Permission::Accessibility;
      return fmt::format(
          "macOS has not given Tessarin {} permission, so {}. Ask the user to allow Tessarin in System Settings → "
          "Privacy & Security → {} (Settings → Computer Use in Tessarin links there). If it is already allowed, macOS "
          "may apply it only after Tessarin restarts: quit Tessarin, end the Tessarin Engine process, and open "
          "Tessarin again.",
          a ? "Accessibility" : "Screen Recording", a ? "no input was sent" : "nothing was captured",
          a ? "Accessibility" : "Screen & System Audio Recording");
    }
    case Kind::OffLimits:
      return fmt::format(
          "{} is off limits to Computer Use: {}. Nothing was sent. Ask the user to do this step themselves, or switch "
          "to another app first.",
          subject, reason);
    case Kind::SecureInput:
      return "A password field has secure keyboard input on, so nothing was typed. Ask the user to enter it "
             "themselves.";
    case Kind::NeedsFront:
      return fmt::format(
          "This step needs the app in front: {}. Use the whole-screen tools (screenshot, then computer_action), which "
          "move the user's pointer, or ask the user.",
          subject);
    case Kind::Message:
    // These two kinds carry their whole text in `subject`, so it is passed on with nothing added.
    case Kind::Platform: return subject;
  }
  // Reached only if `kind` holds a value outside the enumerators, as each of them returns above.
  return subject;
}

}  // namespace tessarin::engine::computer_use
