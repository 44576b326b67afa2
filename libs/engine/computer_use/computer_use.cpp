/*
 * Controls who may use the computer and publishes what happens. An operation enters through
 * `begin_call`, which checks the switch, takes the call lock and settles ownership, then leaves
 * through a finishing step that clears the busy flag and publishes the outcome. The switches are
 * atomics, so turning computer use off needs no call lock and reaches a running operation at its
 * next check. Session data lies behind the state lock, while watchers see the separate status.
 */
#include "engine/computer_use/computer_use.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/bytes/base64.hpp"
#include "engine/computer_use/desktop_preview.hpp"

namespace tessarin::engine::computer_use {

namespace {

constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

// Doesn't check bounds: the caller must ensure `at + 4` bytes. Bytes 0, 0, 3, 32 give 3 * 256 + 32
// = 800. The unsigned cast keeps bytes above 127 from being sign-extended.
std::uint32_t big_endian_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The caller must hold the state lock. `frame_counter` is left alone so frame ids never repeat,
// and `last_luma` survives a change of owner.
void end_session(ComputerUseState& state) {
  state.snapshots.clear();
  state.window_apps.clear();
  state.owner.reset();
  state.latest_frame.reset();
  state.last_click_miss.reset();
  state.app_states.clear();
}

}  // namespace

// The 8-byte signature, chunk length and chunk type fill the first 16 bytes; width and height
// follow, hence the minimum of 24.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes) {
  if (bytes.size() < 24 || !bytes.starts_with(png_signature)) return std::nullopt;
  return std::pair{big_endian_at(bytes, 16), big_endian_at(bytes, 20)};
}

// The constructor is private, so `std::make_shared` can't reach it.
std::shared_ptr<ComputerUse> ComputerUse::create(ComputerUseConfig config) {
  return std::shared_ptr<ComputerUse>(new ComputerUse(std::move(config)));
}

// Members are initialized in declaration order, and this relies on it: the default back end reads
// `config.tool` before it is moved, the status asks `backend_`, and the preview takes `status_`
// and `tool_`.
ComputerUse::ComputerUse(ComputerUseConfig config)
    : backend_(config.backend ? std::move(config.backend)
                              : std::make_shared<NoWholeScreen>(config.tool.has_value())),
      apps_(std::move(config.apps)),
      tool_(std::move(config.tool)),
      clock_(&config.clock.get()),
      sleeps_(config.sleeps),
      status_([&] {
        api::ComputerUseStatus initial;
        initial.supported = backend_->available();
        return initial;
      }()),
      preview_(std::make_shared<DesktopPreview>(status_, tool_)) {}

ComputerUse::~ComputerUse() { preview_->stop(); }

std::vector<api::ComputerUsePermission> ComputerUse::permission_list() const {
  std::vector<api::ComputerUsePermission> out;
  for (const auto& p : backend_->permissions())
    out.push_back({p.kind == Permission::Accessibility ? api::PermissionKind::Accessibility
                                                       : api::PermissionKind::ScreenRecording,
                   p.granted});
  return out;
}

CuResult<void> ComputerUse::set_enabled(bool on) {
  if (on) {
    if (!backend_->available()) return cu_fail(ComputerUseError::of(ComputerUseError::Kind::Unsupported));
    backend_->on_enable();
    enabled_ = true;
    preview_->resume();
  } else {
    // The flag falls first, so a running operation stops at its next check while the rest is being
    // cleared.
    enabled_ = false;
    preview_->stop();
    personal_data_ = false;
    clipboard_secrets_ = false;
    with_state([](ComputerUseState& s) {
      end_session(s);
      s.last_luma.reset();
    });
    if (tool_) {
      std::error_code ec;
      // A failed removal is only reported; computer use still goes off.
      std::filesystem::remove_all(tool_->home, ec);
      if (ec) fmt::print(stderr, "could not clear {}: {}\n", tool_->home.string(), ec.message());
    }
  }
  auto permissions = permission_list();
  status_.modify([&](api::ComputerUseStatus& s) {
    s.permissions = std::move(permissions);
    s.enabled = on;
    if (!on) {
      s.owner.reset();
      s.frame.reset();
      s.app.reset();
      s.last_action.reset();
      s.last_note.reset();
      s.personal_data = false;
      s.clipboard_secrets = false;
    }
  });
  return {};
}

// The clipboard switch depends on this one, so turning personal data off turns it off too, while
// turning it on leaves it as it was.
CuResult<void> ComputerUse::set_personal_data(bool on) {
  if (on && !enabled_) return cu_fail(ComputerUseError::of(ComputerUseError::Kind::Off));
  personal_data_ = on;
  if (!on) clipboard_secrets_ = false;
  status_.modify([&](api::ComputerUseStatus& s) {
    s.personal_data = on;
    s.clipboard_secrets = s.clipboard_secrets && on;
  });
  return {};
}

CuResult<void> ComputerUse::set_clipboard_secrets(bool on) {
  if (on && !personal_data_) return cu_fail(ComputerUseError::of(ComputerUseError::Kind::PersonalDataOff));
  clipboard_secrets_ = on;
  status_.modify([&](api::ComputerUseStatus& s) { s.clipboard_secrets = on; });
  return {};
}

// The channel is written only when the permissions differ. The frame is dropped from the copy
// alone; watchers keep theirs.
api::ComputerUseStatus ComputerUse::status_reply() {
  auto permissions = permission_list();
  if (status_.get().permissions != permissions)
    status_.modify([&](api::ComputerUseStatus& s) { s.permissions = permissions; });
  auto status = status_.get();
  status.frame.reset();
  return status;
}

CuResult<CallGuard> ComputerUse::begin_call(const std::string& caller) {
  using Kind = ComputerUseError::Kind;
  if (!backend_->available()) return cu_fail(ComputerUseError::of(Kind::Unsupported));
  if (!enabled_) return cu_fail(ComputerUseError::of(Kind::Off));
  // A second call is refused as `Busy` instead of waiting. Each later error return releases the
  // lock through `call`.
  std::unique_lock call(call_mutex_, std::try_to_lock);
  if (!call.owns_lock()) return cu_fail(ComputerUseError::of(Kind::Busy));
  {
    std::lock_guard lock(state_mutex_);
    const auto now = clock_->now();
    if (state_.owner && *state_.owner == caller) {
      state_.owner_seen = now;
    } else {
      if (state_.owner) {
        const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - state_.owner_seen);
        // Whole seconds are compared, so after 119.9 s the count is 119 and the owner still holds;
        // at 120 s another agent may take over. A clock that went backwards also counts as still
        // in use.
        if (now < state_.owner_seen || quiet < owner_quiet_limit)
          return cu_fail(ComputerUseError::in_use(*state_.owner));
      }
      end_session(state_);
      state_.owner = caller;
      state_.owner_seen = now;
    }
  }
  status_.modify([&](api::ComputerUseStatus& s) {
    s.busy = true;
    s.owner = caller;
  });
  return CallGuard(std::move(call));
}

// Must run while the caller's guard is held, or it could clear the busy flag of the next call. The
// result is returned unchanged.
CuResult<DesktopToolResult> ComputerUse::finish_app_call(CuResult<DesktopToolResult> result) {
  const bool on = enabled_;
  auto permissions = permission_list();
  const auto id = with_state([](ComputerUseState& s) { return ++s.frame_counter; });
  status_.modify([&](api::ComputerUseStatus& s) {
    s.busy = false;
    s.permissions = std::move(permissions);
    if (!result) {
      s.last_note = result.error().text();
      return;
    }
    // Once computer use is off, a late success must not put its picture back into the cleared
    // status.
    if (!on) return;
    const bool has_image = result->image && result->image_size;
    // "Desktop" means no particular app: the app shown before is cleared only if a new image
    // replaces its picture.
    if (result->app != "Desktop") s.app = result->app;
    else if (has_image) s.app.reset();
    s.last_action = result->action;
    s.last_note = result->note;
    if (has_image)
      s.frame = api::ComputerUseFrame{id, api::FrameKind::App, result->image_size->first, result->image_size->second,
                                      bytes::base64_encode(*result->image)};
  });
  return result;
}

CuResult<ScreenOutcome> ComputerUse::finish_screen_call(CuResult<ScreenOutcome> outcome) {
  const bool on = enabled_;
  auto permissions = permission_list();
  status_.modify([&](api::ComputerUseStatus& s) {
    s.busy = false;
    s.permissions = std::move(permissions);
    if (!outcome) {
      s.last_note = outcome.error().text();
      return;
    }
    if (!on) return;
    s.app.reset();
    s.last_action = outcome->action;
    s.last_note = outcome->note;
    // The id comes with the outcome; unlike `finish_app_call`, this draws none from the counter.
    s.frame = api::ComputerUseFrame{outcome->id, outcome->kind, outcome->width, outcome->height,
                                    bytes::base64_encode(outcome->png)};
  });
  return outcome;
}

// Sleeps in slices so that the switch is noticed within about 50 ms: a pause of 120 ms sleeps 50,
// 50 and 20. Success doesn't prove computer use is still on, since the deadline is tested first
// and nothing is checked when pacing is off.
CuResult<void> ComputerUse::pause(std::chrono::milliseconds duration) {
  if (!sleeps_) return {};
  const auto deadline = clock_->now() + duration;
  for (;;) {
    const auto now = clock_->now();
    if (now >= deadline) return {};
    if (!enabled_) return cu_fail(ComputerUseError::of(ComputerUseError::Kind::TurnedOffDuring));
    clock_->sleep_blocking(std::min<rt::Duration>(deadline - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace tessarin::engine::computer_use
