#include "selection-owner/owner.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "selection-owner/x_errors.hpp"

namespace tessarin::selection_owner {
namespace {

// An id the server never hands out (the top three bits are always clear).
constexpr std::uint32_t missing_id = 0xE0000000u;

struct ReplyDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using ReplyPtr = std::unique_ptr<T, ReplyDeleter>;

std::unexpected<std::string> step_failed(std::string_view step, const std::string& why) {
  return std::unexpected(std::string(step) + ": " + why);
}

std::expected<Atom, std::string> await_atom(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, &error));
  ReplyPtr<xcb_generic_error_t> owned_error(error);
  if (!reply) return std::unexpected(error ? describe_x_error(*error) : describe_connection_error(c));
  return reply->atom;
}

// An atom name travels with a 16-bit length.
constexpr std::size_t longest_atom_name = 0xffff;

// Sends an InternAtom (only-if-exists false) without waiting.
xcb_intern_atom_cookie_t send_intern(xcb_connection_t* c, std::string_view name) {
  return xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
}

// Whether a checked request failed; its error text when it did.
std::optional<std::string> request_error(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  ReplyPtr<xcb_generic_error_t> error(xcb_request_check(c, cookie));
  if (error) return describe_x_error(*error);
  if (xcb_connection_has_error(c)) return describe_connection_error(c);
  return std::nullopt;
}

void change_property(xcb_connection_t* c, WindowId window, Atom property, Atom type, std::uint8_t format,
                     std::size_t count, const void* data) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, format, static_cast<std::uint32_t>(count),
                      data);
}

}  // namespace

OwnerState::OwnerState(xcb_connection_t* connection, WindowId window) : connection_(connection), window_(window) {}
OwnerState::OwnerState(OwnerState&& other) noexcept
    : selection(std::move(other.selection)),
      incr(other.incr),
      transfers(std::move(other.transfers)),
      connection_(std::exchange(other.connection_, nullptr)),
      window_(other.window_) {}
OwnerState& OwnerState::operator=(OwnerState&& other) noexcept {
  if (this != &other) {
    if (connection_) xcb_disconnect(connection_);
    selection = std::move(other.selection);
    incr = other.incr;
    transfers = std::move(other.transfers);
    connection_ = std::exchange(other.connection_, nullptr);
    window_ = other.window_;
  }
  return *this;
}
OwnerState::~OwnerState() {
  if (connection_) xcb_disconnect(connection_);
}

std::expected<OwnerState, std::string> claim_clipboard(const std::string& display, const ClipboardPayload& payload,
                                                       const ClaimFaults& faults) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  // The state owns the connection from here, a broken one included.
  OwnerState state(c, 0);
  if (xcb_connection_has_error(c)) return step_failed("connect", describe_connection_error(c));

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screen_number < 0 || screens.rem <= 0) return std::unexpected(std::string("the X screen is missing"));
  const xcb_window_t root = screens.data->root;

  const std::uint32_t window = xcb_generate_id(c);
  if (window == static_cast<std::uint32_t>(-1)) return step_failed("generate_id", describe_connection_error(c));
  state.set_window(window);

  const std::uint32_t event_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  const auto created =
      xcb_create_window_checked(c, 0, window, faults.refuse_window ? missing_id : root, 0, 0, 1, 1, 0,
                                XCB_WINDOW_CLASS_INPUT_ONLY, 0, XCB_CW_EVENT_MASK, &event_mask);

  // A longer name cannot be sent; cutting it would claim another target.
  const bool names_fit = std::ranges::all_of(
      payload.targets, [](const PayloadTarget& target) { return target.name.size() <= longest_atom_name; });

  // Every InternAtom goes out before the first reply is awaited.
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(4 + payload.targets.size());
  for (std::string_view name : {"CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR"}) cookies.push_back(send_intern(c, name));
  if (names_fit)
    for (const auto& target : payload.targets) cookies.push_back(send_intern(c, target.name));

  if (auto error = request_error(c, created)) return step_failed("create_window", *error);
  if (!names_fit) return step_failed("intern_atom", "a target name is longer than 65535 bytes");

  std::vector<Atom> atoms;
  atoms.reserve(cookies.size());
  for (auto cookie : cookies) {
    auto atom = await_atom(c, cookie);
    if (!atom) return step_failed("intern_atom", atom.error());
    atoms.push_back(*atom);
  }
  ServedSelection& selection = state.selection;
  selection.clipboard = atoms[0];
  selection.targets = atoms[1];
  selection.timestamp = atoms[2];
  state.incr = atoms[3];
  selection.served.reserve(payload.targets.size());
  for (std::size_t i = 0; i < payload.targets.size(); ++i)
    selection.served.push_back({atoms[4 + i], payload.targets[i].data});

  // An empty append changes nothing but makes the server report its time.
  const auto stamped = xcb_change_property_checked(c, XCB_PROP_MODE_APPEND, window, selection.timestamp,
                                                   faults.refuse_timestamp ? missing_id : Atom{XCB_ATOM_STRING}, 8, 0,
                                                   nullptr);
  if (xcb_connection_has_error(c)) return step_failed("timestamp request", describe_connection_error(c));
  if (xcb_flush(c) <= 0) return step_failed("flush", describe_connection_error(c));
  // The server refusing the window or the property would leave the event
  // below unsent: the wait ends on that error instead.
  if (auto error = request_error(c, stamped)) return step_failed("timestamp request", *error);

  for (;;) {
    ReplyPtr<xcb_generic_event_t> event(xcb_wait_for_event(c));
    if (!event) return step_failed("timestamp wait", describe_connection_error(c));
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    if (notify->window == window && notify->atom == selection.timestamp) {
      selection.claim_time = notify->time;
      break;
    }
  }

  const auto owned = xcb_set_selection_owner_checked(c, window, selection.clipboard, selection.claim_time);
  const auto query = xcb_get_selection_owner(c, selection.clipboard);
  xcb_generic_error_t* query_error = nullptr;
  ReplyPtr<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(c, query, &query_error));
  ReplyPtr<xcb_generic_error_t> owned_query_error(query_error);
  if (auto error = request_error(c, owned)) return step_failed("set_selection_owner", *error);
  if (!owner)
    return step_failed("get_selection_owner",
                       query_error ? describe_x_error(*query_error) : describe_connection_error(c));
  if (owner->owner != window) return std::unexpected(std::string("another client took the selection during the claim"));

  // In four-byte units; asking also turns big requests on where offered.
  selection.sizes = transfer_sizes(static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4);
  return state;
}

void serve_selection_request(OwnerState& state, const xcb_selection_request_event_t& request, SteadyTime now) {
  xcb_connection_t* c = state.connection();
  state.transfers.prune(now);
  const Atom property = request.property != XCB_NONE ? request.property : request.target;
  const auto reply = decide_reply(state.selection, request.selection, request.target);
  bool answered = true;
  if (const auto* list = std::get_if<ReplyTargets>(&reply)) {
    change_property(c, request.requestor, property, XCB_ATOM_ATOM, 32, list->atoms.size(), list->atoms.data());
  } else if (const auto* stamp = std::get_if<ReplyTimestamp>(&reply)) {
    change_property(c, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &stamp->time);
  } else if (const auto* direct = std::get_if<ReplyData>(&reply)) {
    const std::string& data = *direct->target->data;
    change_property(c, request.requestor, property, direct->target->atom, 8, data.size(), data.data());
  } else if (const auto* incr = std::get_if<ReplyIncrStart>(&reply)) {
    answered = state.transfers.begin(request.requestor, property, *incr->target, state.selection.sizes.chunk_size, now);
    if (answered) {
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &mask);
      const auto size = static_cast<std::uint32_t>(incr->target->data->size());
      change_property(c, request.requestor, property, state.incr, 32, 1, &size);
    }
  } else {
    answered = false;
  }

  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = answered ? property : XCB_NONE;
  char event[32] = {};
  std::memcpy(event, &notify, sizeof notify);
  xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event);
  xcb_flush(c);
}

void advance_incr_transfer(OwnerState& state, WindowId window, Atom property, SteadyTime now) {
  const auto step = state.transfers.advance(window, property, now);
  if (!step) return;
  change_property(state.connection(), window, property, step->type, 8, step->bytes.size(), step->bytes.data());
  xcb_flush(state.connection());
}

void serve(OwnerState& state, const SteadyClock& clock) {
  xcb_connection_t* c = state.connection();
  for (;;) {
    ReplyPtr<xcb_generic_event_t> event(xcb_wait_for_event(c));
    if (!event) return;
    switch (event->response_type & 0x7f) {
      case XCB_SELECTION_CLEAR:
        return;
      case XCB_SELECTION_REQUEST:
        serve_selection_request(state, *reinterpret_cast<const xcb_selection_request_event_t*>(event.get()), clock());
        break;
      case XCB_PROPERTY_NOTIFY: {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (notify->state == XCB_PROPERTY_DELETE && notify->window != state.window())
          advance_incr_transfer(state, notify->window, notify->atom, clock());
        break;
      }
      case XCB_DESTROY_NOTIFY:
        state.transfers.remove_requestor(reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get())->window);
        break;
      default:
        break;
    }
  }
}

}  // namespace tessarin::selection_owner
