#include "engine/previews/gst_webrtc.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <mutex>

#include "base/runtime/blocking.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"

namespace tessarin::engine::previews {

namespace {

// Beyond this much data queued in a channel, send waits for it to drain.
constexpr guint64 max_buffered = 1u << 20;

Result<void> initialised() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = error ? error->message : "GStreamer could not start";
      if (error) g_error_free(error);
    }
  });
  if (failure) return fail(*failure);
  return {};
}

std::string take_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

template <class T>
void delete_box(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// A promise's reply handed to the task that waits for it.
struct PromiseBox {
  rt::Sender<GstPromise*> tx;
};

void on_promise(GstPromise* promise, gpointer data) {
  auto* box = static_cast<PromiseBox*>(data);
  gst_promise_ref(promise);
  if (box->tx.try_send(promise) != rt::TrySend::sent) gst_promise_unref(promise);
}

template <class Emit>
rt::Awaitable<GstPromise*> await_promise(Emit emit) {
  auto channel = rt::unbounded_channel<GstPromise*>();
  GstPromise* promise = gst_promise_new_with_change_func(on_promise, new PromiseBox{channel.sender},
                                                         [](gpointer d) { delete static_cast<PromiseBox*>(d); });
  emit(promise);
  gst_promise_unref(promise);
  auto done = co_await channel.receiver.recv();
  co_return done ? *done : nullptr;
}

// The reply's "error" field, if any.
std::optional<std::string> reply_error(GstPromise* promise) {
  if (!promise) return "WebRTC stack stopped";
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "WebRTC operation interrupted";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error ? error->message : "WebRTC operation failed";
  if (error) g_error_free(error);
  return text;
}

SessionDescription from_gst(const GstWebRTCSessionDescription* d) {
  return {gst_webrtc_sdp_type_to_string(d->type), take_text(gst_sdp_message_as_text(d->sdp))};
}

Result<GstWebRTCSessionDescription*> to_gst(const SessionDescription& d) {
  GstWebRTCSDPType type;
  if (d.type == "offer") type = GST_WEBRTC_SDP_TYPE_OFFER;
  else if (d.type == "answer") type = GST_WEBRTC_SDP_TYPE_ANSWER;
  else if (d.type == "pranswer") type = GST_WEBRTC_SDP_TYPE_PRANSWER;
  else if (d.type == "rollback") type = GST_WEBRTC_SDP_TYPE_ROLLBACK;
  else return fail("unsupported session description type");
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &message) != GST_SDP_OK) return fail("invalid SDP");
  return gst_webrtc_session_description_new(type, message);
}

class GstChannel final : public DataChannel {
public:
  GstChannel(GstWebRTCDataChannel* channel, const rt::Clock& clock) : channel_(channel), clock_(clock) {
    auto sink = events_.sender;
    auto connect = [&](const char* name, GCallback cb) {
      handlers_.push_back(g_signal_connect_data(channel_, name, cb, new rt::Sender<ChannelEvent>(sink),
                                                delete_box<rt::Sender<ChannelEvent>>, GConnectFlags(0)));
    };
    connect("on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
              (void)static_cast<rt::Sender<ChannelEvent>*>(d)->try_send(ChannelOpened{});
            }));
    connect("on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
              (void)static_cast<rt::Sender<ChannelEvent>*>(d)->try_send(ChannelClosed{});
            }));
    connect("on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError*, gpointer d) {
              (void)static_cast<rt::Sender<ChannelEvent>*>(d)->try_send(ChannelClosed{});
            }));
    connect("on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
              gsize size = 0;
              const auto* data = static_cast<const std::uint8_t*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
              std::vector<std::uint8_t> copy(data, data + size);
              (void)static_cast<rt::Sender<ChannelEvent>*>(d)->try_send(ChannelMessage{std::move(copy)});
            }));
    GstWebRTCDataChannelState state;
    g_object_get(channel_, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) (void)events_.sender.try_send(ChannelOpened{});
  }
  ~GstChannel() override {
    for (auto id : handlers_) g_signal_handler_disconnect(channel_, id);
    g_object_unref(channel_);
  }
  std::string label() const override {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    return take_text(label);
  }
  bool ordered() const override {
    gboolean ordered = FALSE;
    g_object_get(channel_, "ordered", &ordered, nullptr);
    return ordered;
  }
  std::optional<std::uint32_t> max_retransmits() const override { return limit("max-retransmits"); }
  std::optional<std::uint32_t> max_packet_lifetime() const override { return limit("max-packet-lifetime"); }
  rt::Awaitable<std::optional<ChannelEvent>> next_event() override {
    auto event = co_await events_.receiver.recv();
    co_return event;
  }
  rt::Awaitable<Result<void>> send(std::vector<std::uint8_t> bytes) override {
    for (;;) {
      guint64 buffered = 0;
      g_object_get(channel_, "buffered-amount", &buffered, nullptr);
      if (buffered <= max_buffered) break;
      co_await rt::sleep(clock_, std::chrono::milliseconds(1));
    }
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
    g_bytes_unref(data);
    if (!sent) {
      std::string text = error ? error->message : "preview DataChannel closed";
      if (error) g_error_free(error);
      co_return fail(std::move(text));
    }
    co_return Result<void>{};
  }
  void close() override { gst_webrtc_data_channel_close(channel_); }

private:
  std::optional<std::uint32_t> limit(const char* name) const {
    gint value = -1;
    g_object_get(channel_, name, &value, nullptr);
    if (value < 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  GstWebRTCDataChannel* channel_;
  const rt::Clock& clock_;
  rt::Channel<ChannelEvent> events_ = rt::unbounded_channel<ChannelEvent>();
  std::vector<gulong> handlers_;
};

// The channels of one connection, closed before the connection stops so
// that the other side sees them end at once rather than when ICE gives up.
struct ChannelList {
  std::mutex mutex;
  std::vector<GstWebRTCDataChannel*> channels;  // each holds a reference
  void add(GstWebRTCDataChannel* channel) {
    std::lock_guard lock(mutex);
    channels.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
  }
  void close_all() {
    std::lock_guard lock(mutex);
    for (auto* channel : channels) gst_webrtc_data_channel_close(channel);
  }
  bool all_closed() {
    std::lock_guard lock(mutex);
    for (auto* channel : channels) {
      GstWebRTCDataChannelState state;
      g_object_get(channel, "ready-state", &state, nullptr);
      if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return false;
    }
    return true;
  }
  ~ChannelList() {
    for (auto* channel : channels) g_object_unref(channel);
  }
};

struct EventsBox {
  std::shared_ptr<PeerConnectionEvents> events;
  std::shared_ptr<ChannelList> channels;
  const rt::Clock* clock;
  PeerConnectionEvents* operator->() const { return events.get(); }
};

class GstConnection final : public PeerConnection {
public:
  static Result<std::shared_ptr<GstConnection>> make(const std::vector<IceServer>& servers,
                                                     std::shared_ptr<PeerConnectionEvents> events,
                                                     const rt::Clock& clock) {
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc) return fail("WebRTC is not available: GStreamer's webrtcbin is missing");
    GstElement* pipeline = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    for (const auto& server : servers)
      for (const auto& url : server.urls) {
        if (url.starts_with("stun:")) {
          const std::string uri = "stun://" + url.substr(5);
          g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
        } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
          const auto colon = url.find(':');
          const std::string uri = url.substr(0, colon) + "://" + server.username + ":" + server.credential + "@" +
                                  url.substr(colon + 1);
          gboolean added = FALSE;
          g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
        }
      }
    auto channels = std::make_shared<ChannelList>();
    auto connect = [&](const char* name, GCallback cb) {
      g_signal_connect_data(webrtc, name, cb, new EventsBox{events, channels, &clock}, delete_box<EventsBox>,
                            GConnectFlags(0));
    };
    connect("notify::ice-gathering-state", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer d) {
              GstWebRTCICEGatheringState state;
              g_object_get(object, "ice-gathering-state", &state, nullptr);
              if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) (*static_cast<EventsBox*>(d))->on_gathering_complete();
            }));
    connect("notify::connection-state", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer d) {
              GstWebRTCPeerConnectionState state;
              g_object_get(object, "connection-state", &state, nullptr);
              PeerConnectionState ours = PeerConnectionState::New;
              switch (state) {
                case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: ours = PeerConnectionState::Connecting; break;
                case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: ours = PeerConnectionState::Connected; break;
                case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: ours = PeerConnectionState::Disconnected; break;
                case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: ours = PeerConnectionState::Failed; break;
                case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: ours = PeerConnectionState::Closed; break;
                default: break;
              }
              (*static_cast<EventsBox*>(d))->on_connection_state(ours);
            }));
    connect("on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer d) {
              auto* box = static_cast<EventsBox*>(d);
              box->channels->add(channel);
              g_object_ref(channel);
              box->events->on_data_channel(std::make_shared<GstChannel>(channel, *box->clock));
            }));
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      gst_object_unref(pipeline);
      return fail("WebRTC peer connection could not start");
    }
    return std::make_shared<GstConnection>(pipeline, webrtc, std::move(channels), clock);
  }

  GstConnection(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<ChannelList> channels,
                const rt::Clock& clock)
      : pipeline_(pipeline), webrtc_(webrtc), channels_(std::move(channels)), clock_(clock) {}
  ~GstConnection() override {
    stop();
    gst_object_unref(pipeline_);
  }

  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label) override {
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
    if (!channel) return fail("could not create the preview DataChannel");
    channels_->add(channel);
    return std::make_shared<GstChannel>(channel, clock_);
  }
  rt::Awaitable<Result<SessionDescription>> create_offer() override { return describe("create-offer", "offer"); }
  rt::Awaitable<Result<SessionDescription>> create_answer() override { return describe("create-answer", "answer"); }
  rt::Awaitable<Result<void>> set_local_description(SessionDescription d) override {
    return apply("set-local-description", std::move(d));
  }
  rt::Awaitable<Result<void>> set_remote_description(SessionDescription d) override {
    return apply("set-remote-description", std::move(d));
  }
  std::optional<SessionDescription> local_description() const override {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc_, "local-description", &d, nullptr);
    if (!d) return std::nullopt;
    auto out = from_gst(d);
    gst_webrtc_session_description_free(d);
    return out;
  }
  rt::Awaitable<void> close() override {
    if (closed_.exchange(true)) co_return;
    // The channels' closing goes out before the connection stops: wait
    // (a second at most) for the other side to confirm it.
    channels_->close_all();
    for (int i = 0; i < 100 && !channels_->all_closed(); ++i)
      co_await rt::sleep(clock_, std::chrono::milliseconds(10));
    GstElement* pipeline = pipeline_;
    gst_object_ref(pipeline);
    (void)co_await rt::run_blocking([pipeline] {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    });
  }

private:
  void stop() {
    if (!closed_.exchange(true)) gst_element_set_state(pipeline_, GST_STATE_NULL);
  }
  rt::Awaitable<Result<SessionDescription>> describe(const char* signal, const char* field) {
    GstElement* webrtc = webrtc_;
    GstPromise* promise = co_await await_promise([&](GstPromise* p) { g_signal_emit_by_name(webrtc, signal, nullptr, p); });
    if (auto error = reply_error(promise)) {
      if (promise) gst_promise_unref(promise);
      co_return fail(*error);
    }
    GstWebRTCSessionDescription* d = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    gst_promise_unref(promise);
    if (!d) co_return fail("the WebRTC stack made no session description");
    auto out = from_gst(d);
    gst_webrtc_session_description_free(d);
    co_return out;
  }
  rt::Awaitable<Result<void>> apply(const char* signal, SessionDescription d) {
    auto description = to_gst(d);
    if (!description) co_return std::unexpected(std::move(description.error()));
    GstElement* webrtc = webrtc_;
    GstWebRTCSessionDescription* desc = *description;
    GstPromise* promise = co_await await_promise([&](GstPromise* p) { g_signal_emit_by_name(webrtc, signal, desc, p); });
    gst_webrtc_session_description_free(desc);
    auto error = reply_error(promise);
    if (promise) gst_promise_unref(promise);
    if (error) co_return fail(*error);
    co_return Result<void>{};
  }

  GstElement* pipeline_;
  GstElement* webrtc_;
  std::shared_ptr<ChannelList> channels_;
  const rt::Clock& clock_;
  std::atomic<bool> closed_{false};
};

class GstWebRtc final : public WebRtcStack {
public:
  explicit GstWebRtc(const rt::Clock& clock) : clock_(clock) {}
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      std::vector<IceServer> servers, std::shared_ptr<PeerConnectionEvents> events) override {
    if (auto ready = initialised(); !ready) return std::unexpected(std::move(ready.error()));
    auto connection = GstConnection::make(servers, std::move(events), clock_);
    if (!connection) return std::unexpected(std::move(connection.error()));
    return std::shared_ptr<PeerConnection>(std::move(*connection));
  }

private:
  const rt::Clock& clock_;
};

}  // namespace

std::shared_ptr<WebRtcStack> gstreamer_webrtc(const rt::Clock& clock) { return std::make_shared<GstWebRtc>(clock); }

}  // namespace tessarin::engine::previews

// GStreamer, GLib and libnice keep their registries, type data and worker
// pools until the process ends; the leak checker of sanitized builds is not
// to count them as the program's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgstreamer-1.0.so\nleak:libgobject-2.0.so\nleak:libglib-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libnice.so\nleak:libgstwebrtc\nleak:libgstnice.so\nleak:libgstsctp\nleak:libgstdtls.so\n"
         "leak:libgstsrtp.so\nleak:libgnutls.so\nleak:libssl.so\nleak:libcrypto.so\nleak:libusrsctp\n";
}
