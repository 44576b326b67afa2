// A small X client that asks the owner what xclip and xsel cannot: property
// None, another selection, MULTIPLE, many INCR transfers at once, a
// requestor that stops deleting or whose window goes away mid-transfer.
//
// Header-only, over libxcb; one thread uses a requestor. Every wait is
// bounded, so a silent owner fails the test instead of stalling it.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessarin::test {

struct XProperty {
  std::uint32_t type = 0;  // XCB_NONE when absent
  std::uint8_t format = 0;
  std::string bytes;
};

class XRequestor {
public:
  static constexpr auto patience = std::chrono::seconds(30);

  explicit XRequestor(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  XRequestor(const XRequestor&) = delete;
  XRequestor& operator=(const XRequestor&) = delete;
  ~XRequestor() { xcb_disconnect(c_); }

  bool connected() const { return xcb_connection_has_error(c_) == 0; }
  xcb_connection_t* connection() const { return c_; }

  xcb_window_t make_window() {
    const xcb_window_t w = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, 0, w, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, 0, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    return w;
  }
  void destroy_window(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }

  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, name.size(), name.data()), nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
  }

  // A round trip: everything sent before it has been handled by the server.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void convert(xcb_window_t w, xcb_atom_t selection, xcb_atom_t target, xcb_atom_t property) {
    xcb_convert_selection(c_, w, selection, target, property, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }

  // The SelectionNotify for `w`; nullopt when none came in time.
  std::optional<xcb_selection_notify_event_t> wait_notify(xcb_window_t w) {
    auto event = wait_for([&](const xcb_generic_event_t& e) {
      return (e.response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
             reinterpret_cast<const xcb_selection_notify_event_t&>(e).requestor == w;
    });
    if (!event) return std::nullopt;
    return reinterpret_cast<const xcb_selection_notify_event_t&>(*event);
  }

  // Waits for the property to get a new value.
  bool wait_new_value(xcb_window_t w, xcb_atom_t property) {
    return wait_for([&](const xcb_generic_event_t& e) {
             if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
             const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
             return p.window == w && p.atom == property && p.state == XCB_PROPERTY_NEW_VALUE;
           }).has_value();
  }

  XProperty get_property(xcb_window_t w, xcb_atom_t property, bool remove) {
    XProperty out;
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, remove ? 1 : 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x7ffffff), nullptr);
    if (!reply) return out;
    out.type = reply->type;
    out.format = reply->format;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
    // The length is in bytes, whatever the format.
    out.bytes.assign(data, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    xcb_flush(c_);
    return out;
  }

  // Reads an INCR transfer announced in `property`: deletes the announcement,
  // then takes each chunk until the empty end marker. nullopt when a chunk
  // did not come in time.
  std::optional<std::string> read_incr(xcb_window_t w, xcb_atom_t property) {
    std::string data;
    // The announcement's own NewValue is not a chunk.
    std::erase_if(queue_, [&](const EventPtr& e) {
      if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
      const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(*e);
      return p.window == w && p.atom == property;
    });
    xcb_delete_property(c_, w, property);
    xcb_flush(c_);
    for (;;) {
      if (!wait_new_value(w, property)) return std::nullopt;
      const auto chunk = get_property(w, property, true);
      if (chunk.bytes.empty()) return data;
      data += chunk.bytes;
    }
  }

  void take_selection(xcb_window_t w, xcb_atom_t selection) {
    xcb_set_selection_owner(c_, w, selection, XCB_CURRENT_TIME);
    sync();
  }

  // Forgets the events received so far.
  void drain() {
    sync();
    while (auto* e = xcb_poll_for_event(c_)) std::free(e);
    queue_.clear();
  }

private:
  using EventPtr = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

  std::optional<xcb_generic_event_t> wait_for(const std::function<bool(const xcb_generic_event_t&)>& wanted) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (wanted(**it)) {
        const xcb_generic_event_t copy = **it;
        queue_.erase(it);
        return copy;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      while (auto* raw = xcb_poll_for_event(c_)) {
        EventPtr e(raw, &std::free);
        if (wanted(*e)) return *e;
        queue_.push_back(std::move(e));
      }
      if (xcb_connection_has_error(c_)) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  std::deque<EventPtr> queue_;
};

}  // namespace tessarin::test
