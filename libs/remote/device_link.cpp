#include "remote/device_link.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "base/text/utf8.hpp"

namespace tessarin::remote {

namespace {

namespace asio = boost::asio;
using rpc::ws::MessageView;
using rpc::ws::SocketEvents;

Error as_error(const RemoteError& e) { return Error(e.text()); }

// The link's state. Everything but the strand's slot and the silence
// deadline is touched on the client's strand only (the one its socket
// operations name); the timer reaches it through that strand. Kept alive by
// the socket handle, the operations in flight and the timer's turns.
class DeviceWire final : public LinkSocket::Events, public std::enable_shared_from_this<DeviceWire> {
public:
  DeviceWire(ConnectedLink link, const rt::Clock& clock, DeviceLinkTimes times, rt::OneshotSender<LinkEnd> end)
      : socket_(std::move(link.socket)), crypto_(std::move(link.crypto)), clock_(clock), times_(times),
        end_tx_(std::move(end)) {
    note_heard();
  }

  void start_read(const rt::Strand& strand, std::shared_ptr<SocketEvents> events) {
    opened(strand);
    reader_ = std::move(events);
    if (!shut_) return read_next();
    asio::post(strand, [self = shared_from_this()] { self->report_read(fail("the link is closed")); });
  }

  void start_write(const rt::Strand& strand, std::string_view data, std::shared_ptr<SocketEvents> events) {
    opened(strand);
    auto sealed = crypto_.seal_into(data, spare_);
    if (!sealed || shut_) {
      Result<void> failed = fail(sealed ? std::string("the link is closed") : sealed.error().text());
      // Reported from the strand's queue, as a write's completion would be.
      asio::post(strand, [events = std::move(events), failed = std::move(failed)]() mutable {
        events->on_written(std::move(failed));
      });
      return;
    }
    queue_.push_back(Outgoing{std::exchange(spare_, {}), 0, std::move(events)});
    write_next();
  }

  // On the strand: records `end` (the first one counts) and closes the
  // connection; the operations in flight report errors.
  void shut(LinkEnd end) {
    finish(std::move(end));
    if (shut_) return;
    shut_ = true;
    socket_->shut();
  }

  // From the timer: an echo to queue, or the silence that ends the link.
  // Nothing before the client has started (the strand is not known yet).
  void post_echo() {
    if (auto strand = strand_now())
      asio::dispatch(*strand, [self = shared_from_this()] { self->queue_control(RemoteControl::Echo); });
  }
  void post_shut(LinkEnd end) {
    if (auto strand = strand_now())
      asio::dispatch(*strand, [self = shared_from_this(), end = std::move(end)]() mutable { self->shut(std::move(end)); });
  }

  rt::Instant silent_at() const { return rt::Instant(rt::Duration(silent_at_.load())); }

  void set_timer(rt::AbortHandle timer) { timer_ = std::move(timer); }
  ~DeviceWire() { timer_.abort(); }

private:
  struct Outgoing {
    std::vector<Bytes> fragments;
    std::size_t next = 0;
    std::shared_ptr<SocketEvents> events;  // none for a control
  };

  std::optional<rt::Strand> strand_now() {
    std::lock_guard lock(strand_mutex_);
    return strand_;
  }

  // The first operation names the strand; the device's echo opens the link.
  // Every read and write asks; a flag of the strand's own spares them the
  // lock.
  void opened(const rt::Strand& strand) {
    if (opened_) return;
    opened_ = true;
    {
      std::lock_guard lock(strand_mutex_);
      strand_ = strand;
    }
    queue_control(RemoteControl::Echo);
  }

  void note_heard() { silent_at_ = (clock_.now() + times_.silence).time_since_epoch().count(); }

  void finish(LinkEnd end) {
    if (ended_) return;
    ended_ = true;
    end_tx_.send(std::move(end));
    timer_.abort();
  }

  void report_read(Result<std::optional<MessageView>> message) {
    if (auto reader = std::exchange(reader_, nullptr)) reader->on_read(std::move(message));
  }

  // A failure that ends the link: the reader learns it as an error.
  void fail_link(const RemoteError& e) {
    shut(LinkFailed{e});
    report_read(fail(as_error(e)));
  }

  void read_next() {
    socket_->start_read(*strand_, message_, shared_from_this());
  }

  void on_read(RemoteResult<bool> text) override {
    if (shut_) return report_read(fail("the link is closed"));
    if (!text) {
      if (text.error().kind == RemoteErrorKind::Closed) {
        shut(LinkClosed{});
        return report_read(std::optional<MessageView>());
      }
      return fail_link(text.error());
    }
    if (*text) return fail_link(RemoteError::frame("text after the handshake"));
    note_heard();
    auto opened = crypto_.open_fragment_view(message_);
    if (!opened) return fail_link(opened.error());
    if (!*opened) return read_next();
    envelope_ = **opened;
    if (auto control = parse_control(envelope_)) {
      if (*control == RemoteControl::Revoked) {
        shut(LinkRevoked{});
        return report_read(std::optional<MessageView>());
      }
      // The host's answer to an echo: it only moved the deadline.
      return read_next();
    }
    if (!text::is_valid_utf8(envelope_)) return fail_link(RemoteError::frame("envelope is not UTF-8"));
    report_read(std::optional<MessageView>(MessageView{true, envelope_}));
  }

  void queue_control(RemoteControl control) {
    if (shut_) return;
    auto sealed = crypto_.seal_into(control_text(control), spare_);
    if (!sealed) return shut(LinkFailed{sealed.error()});
    queue_.push_back(Outgoing{std::exchange(spare_, {}), 0, nullptr});
    write_next();
  }

  void write_next() {
    if (writing_ || queue_.empty() || shut_) return;
    writing_ = true;
    auto& front = queue_.front();
    socket_->start_write(*strand_, front.fragments[front.next], shared_from_this());
  }

  void on_written(RemoteResult<void> outcome) override {
    writing_ = false;
    if (!outcome || shut_) {
      RemoteError e = outcome ? RemoteError::websocket("the link is closed") : outcome.error();
      shut(LinkFailed{e});
      // The client's message, if one was being written, fails with it.
      auto pending = std::move(queue_);
      queue_.clear();
      for (auto& o : pending)
        if (o.events) o.events->on_written(fail(as_error(e)));
      return;
    }
    auto& front = queue_.front();
    if (++front.next < front.fragments.size()) return write_next();
    auto events = std::move(front.events);
    // Its strings keep their room for the next envelope's fragments.
    if (spare_.empty()) spare_ = std::move(front.fragments);
    queue_.pop_front();
    write_next();
    if (events) events->on_written(Result<void>{});
  }

  std::unique_ptr<LinkSocket> socket_;
  LinkCrypto crypto_;
  const rt::Clock& clock_;
  const DeviceLinkTimes times_;
  rt::OneshotSender<LinkEnd> end_tx_;
  rt::AbortHandle timer_;

  std::mutex strand_mutex_;
  std::optional<rt::Strand> strand_;  // under strand_mutex_; set once
  std::atomic<rt::Duration::rep> silent_at_{0};

  std::shared_ptr<SocketEvents> reader_;
  std::string message_;   // the message being read
  // The last envelope handed to the reader, in the crypto's buffer (kept
  // until the next fragment is opened, which the next read does).
  std::string_view envelope_;
  std::vector<Bytes> spare_;  // fragments of a written envelope, for reuse
  std::deque<Outgoing> queue_;
  bool opened_ = false;  // strand_ is set
  bool writing_ = false;
  bool shut_ = false;
  bool ended_ = false;
};

// Echo ticks and the silence deadline; the first echo goes out when the
// client starts. However the timer ends (silence, an abort), the link ends.
rt::Awaitable<void> keep_time(std::weak_ptr<DeviceWire> weak, const rt::Clock& clock, DeviceLinkTimes times) {
  struct EndLink {
    std::weak_ptr<DeviceWire>& weak;
    ~EndLink() {
      if (auto wire = weak.lock()) wire->post_shut(LinkClosed{});
    }
  } end_link{weak};
  rt::Instant echo_at = clock.now() + times.echo;
  for (;;) {
    rt::Instant wake;
    {
      auto wire = weak.lock();
      if (!wire) co_return;
      const rt::Instant now = clock.now();
      const rt::Instant silent_at = wire->silent_at();
      if (now >= silent_at) {
        wire->post_shut(LinkSilent{});
        co_return;
      }
      if (now >= echo_at) {
        // A late tick is not made up: the next is one interval after it.
        echo_at = now + times.echo;
        wire->post_echo();
      }
      wake = std::min(echo_at, silent_at);
    }
    co_await clock.sleep_until(wake);
  }
}

class DeviceLinkSocket final : public rpc::ws::Socket {
public:
  explicit DeviceLinkSocket(std::shared_ptr<DeviceWire> wire) : wire_(std::move(wire)) {}
  // The connection's owner has let go of it: whatever it was doing, the
  // link ends closed.
  ~DeviceLinkSocket() override { wire_->post_shut(LinkClosed{}); }

  // Driven by completion handlers only (Client::start_on_socket).
  rt::Awaitable<Result<std::optional<rpc::ws::Message>>> read() override {
    co_return fail("a device link is driven by completion handlers");
  }
  rt::Awaitable<Result<void>> write(std::string_view, bool) override {
    co_return fail("a device link is driven by completion handlers");
  }
  rt::Awaitable<void> close() override { co_return; }
  // The link keeps its own time.
  void set_idle_timeout(std::chrono::seconds) override {}

  void start_read(const rt::Strand& strand, std::shared_ptr<SocketEvents> events) override {
    wire_->start_read(strand, std::move(events));
  }
  void start_write(const rt::Strand& strand, std::string_view data, bool, std::shared_ptr<SocketEvents> events) override {
    wire_->start_write(strand, data, std::move(events));
  }
  void shut() override { wire_->shut(LinkClosed{}); }

private:
  std::shared_ptr<DeviceWire> wire_;
};

}  // namespace

DeviceLink start_device_link(ConnectedLink link, const rt::Clock& clock, const rt::Executor& executor,
                             rt::TaskTracker& tasks, DeviceLinkTimes times) {
  auto [end_tx, end_rx] = rt::oneshot<LinkEnd>();
  auto wire = std::make_shared<DeviceWire>(std::move(link), clock, times, std::move(end_tx));
  auto timer = tasks.spawn(executor, keep_time(wire, clock, times));
  wire->set_timer(timer.abort_handle());
  return DeviceLink{std::make_unique<DeviceLinkSocket>(std::move(wire)), std::move(end_rx)};
}

}  // namespace tessarin::remote
