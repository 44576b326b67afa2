// The X11 side of the owner: connect, claim CLIPBOARD with a server
// timestamp, then answer every conversion request from the payload, large
// targets by INCR, until another client takes the selection or the
// connection ends. Speaks to the server through libxcb.
//
// One thread: the OwnerState belongs to the thread that claimed, which blocks
// in the connection between events. Not copyable; the connection closes with
// the state.
#pragma once

#include <xcb/xcb.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "selection-owner/payload.hpp"
#include "selection-owner/transfer.hpp"

namespace tessarin::selection_owner {

using SteadyClock = std::function<SteadyTime()>;

// Makes one claim request fail on the server, so that tests see the claim
// end on the error instead of waiting for an event that never comes.
struct ClaimFaults {
  bool refuse_window = false;     // CreateWindow under a parent that does not exist
  bool refuse_timestamp = false;  // the timestamp ChangeProperty with a type atom that does not exist
};

class OwnerState {
public:
  OwnerState(xcb_connection_t* connection, WindowId window);
  OwnerState(const OwnerState&) = delete;
  OwnerState& operator=(const OwnerState&) = delete;
  OwnerState(OwnerState&&) noexcept;
  OwnerState& operator=(OwnerState&&) noexcept;
  ~OwnerState();

  xcb_connection_t* connection() const { return connection_; }
  WindowId window() const { return window_; }
  void set_window(WindowId window) { window_ = window; }

  ServedSelection selection;
  Atom incr = 0;
  TransferTable transfers;

private:
  xcb_connection_t* connection_ = nullptr;
  WindowId window_ = 0;
};

// Connects to `display` and claims CLIPBOARD; the error is the failing step's
// label, ": " and the X11 client's description.
std::expected<OwnerState, std::string> claim_clipboard(const std::string& display, const ClipboardPayload& payload,
                                                       const ClaimFaults& faults = {});

// Serves until SelectionClear or a connection error; never fails. `clock`
// times the idle expiry of transfers.
void serve(OwnerState& state, const SteadyClock& clock);

// One SelectionRequest; one INCR step after a deletion of (window, property).
void serve_selection_request(OwnerState& state, const xcb_selection_request_event_t& request, SteadyTime now);
void advance_incr_transfer(OwnerState& state, WindowId window, Atom property, SteadyTime now);

}  // namespace tessarin::selection_owner
