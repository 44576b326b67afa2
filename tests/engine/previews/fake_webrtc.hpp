// A WebRTC stack in memory for the peer layer's tests: descriptions name
// their connection ("o=fake <n>"), two connections that hold each other's
// descriptions connect, and the initiator's channel then appears on the
// answering side and opens on both. "o=fake 0" stands for a device that
// never connects. Knobs: whether gathering completes,
// whether descriptions carry candidates, the options of created channels.
// Thread-safe; events are called outside the stack's lock.
#pragma once

#include <map>
#include <mutex>

#include "base/runtime/channel.hpp"
#include "engine/previews/webrtc_stack.hpp"

namespace tessarin::test {

namespace pv = engine::previews;

class FakeChannel final : public pv::DataChannel {
public:
  FakeChannel(std::string label, bool ordered, std::optional<std::uint32_t> retransmits)
      : label_(std::move(label)), ordered_(ordered), retransmits_(retransmits) {}
  static void pair(const std::shared_ptr<FakeChannel>& a, const std::shared_ptr<FakeChannel>& b) {
    a->other_ = b;
    b->other_ = a;
  }
  std::string label() const override { return label_; }
  bool ordered() const override { return ordered_; }
  std::optional<std::uint32_t> max_retransmits() const override { return retransmits_; }
  std::optional<std::uint32_t> max_packet_lifetime() const override { return std::nullopt; }
  rt::Awaitable<std::optional<pv::ChannelEvent>> next_event() override {
    auto event = co_await events_.receiver.recv();
    co_return event;
  }
  rt::Awaitable<Result<void>> send(std::vector<std::uint8_t> bytes) override {
    auto other = other_.lock();
    if (closed_ || !other) co_return fail("fake channel closed");
    (void)other->events_.sender.try_send(pv::ChannelMessage{std::move(bytes)});
    co_return Result<void>{};
  }
  void close() override {
    if (closed_.exchange(true)) return;
    push(pv::ChannelClosed{});
    if (auto other = other_.lock()) other->close();
  }
  void push(pv::ChannelEvent event) { (void)events_.sender.try_send(std::move(event)); }
  bool is_closed() const { return closed_; }

private:
  std::string label_;
  bool ordered_;
  std::optional<std::uint32_t> retransmits_;
  std::weak_ptr<FakeChannel> other_;
  std::atomic<bool> closed_{false};
  rt::Channel<pv::ChannelEvent> events_ = rt::unbounded_channel<pv::ChannelEvent>();
};

class FakeWebRtc;

class FakeConnection final : public pv::PeerConnection, public std::enable_shared_from_this<FakeConnection> {
public:
  FakeConnection(FakeWebRtc& stack, int id, std::shared_ptr<pv::PeerConnectionEvents> events)
      : stack_(stack), id_(id), events_(std::move(events)) {}
  Result<std::shared_ptr<pv::DataChannel>> create_data_channel(std::string label) override;
  rt::Awaitable<Result<pv::SessionDescription>> create_offer() override { co_return describe("offer"); }
  rt::Awaitable<Result<pv::SessionDescription>> create_answer() override { co_return describe("answer"); }
  rt::Awaitable<Result<void>> set_local_description(pv::SessionDescription d) override;
  rt::Awaitable<Result<void>> set_remote_description(pv::SessionDescription d) override;
  std::optional<pv::SessionDescription> local_description() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }
  rt::Awaitable<void> close() override {
    std::shared_ptr<FakeChannel> channel;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      closed_ = true;
      channel = channel_;
    }
    if (channel) channel->close();
    events_->on_connection_state(pv::PeerConnectionState::Closed);
  }
  // The network went away under this connection.
  void disconnect() { events_->on_connection_state(pv::PeerConnectionState::Disconnected); }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  int id() const { return id_; }

private:
  friend class FakeWebRtc;
  pv::SessionDescription describe(std::string type) const {
    return {std::move(type), "v=0\r\no=fake " + std::to_string(id_) + "\r\n"};
  }
  FakeWebRtc& stack_;
  const int id_;
  std::shared_ptr<pv::PeerConnectionEvents> events_;
  mutable std::mutex mutex_;
  std::optional<pv::SessionDescription> local_;
  int remote_ = 0;
  bool connected_ = false;
  bool closed_ = false;
  std::shared_ptr<FakeChannel> channel_;  // the initiator's own channel
};

class FakeWebRtc final : public pv::WebRtcStack {
public:
  bool gathers = true;
  bool candidates = true;
  std::string channel_label{pv::preview_channel_label};
  bool channel_ordered = true;
  std::optional<std::uint32_t> channel_retransmits;

  Result<std::shared_ptr<pv::PeerConnection>> create_peer_connection(
      std::vector<pv::IceServer> servers, std::shared_ptr<pv::PeerConnectionEvents> events) override {
    std::lock_guard lock(mutex_);
    configs_.push_back(std::move(servers));
    auto c = std::make_shared<FakeConnection>(*this, next_++, std::move(events));
    connections_[c->id()] = c;
    return c;
  }
  std::shared_ptr<FakeConnection> connection(int id) {
    std::lock_guard lock(mutex_);
    return connections_.at(id).lock();
  }
  bool knows(int id) const {
    std::lock_guard lock(mutex_);
    return connections_.contains(id);
  }
  std::size_t created() const {
    std::lock_guard lock(mutex_);
    return configs_.size();
  }
  std::vector<pv::IceServer> last_config() const {
    std::lock_guard lock(mutex_);
    return configs_.back();
  }

  // Connects the two when each holds the other's description.
  void maybe_connect(int a_id) {
    std::shared_ptr<FakeConnection> a, b;
    {
      std::lock_guard lock(mutex_);
      a = connections_[a_id].lock();
      if (!a) return;
      std::scoped_lock both(a->mutex_);
      if (!a->local_ || !a->remote_ || a->connected_) return;
      b = connections_[a->remote_].lock();
    }
    if (!b) return;
    {
      std::scoped_lock both(a->mutex_, b->mutex_);
      if (!b->local_ || b->remote_ != a->id_ || b->connected_ || a->connected_ || a->closed_ || b->closed_) return;
      a->connected_ = b->connected_ = true;
    }
    a->events_->on_connection_state(pv::PeerConnectionState::Connected);
    b->events_->on_connection_state(pv::PeerConnectionState::Connected);
    auto& initiator = a->channel_ ? a : b;
    auto& answerer = a->channel_ ? b : a;
    if (!initiator->channel_) return;
    auto mirror = std::make_shared<FakeChannel>(initiator->channel_->label(), initiator->channel_->ordered(),
                                                initiator->channel_->max_retransmits());
    FakeChannel::pair(initiator->channel_, mirror);
    answerer->events_->on_data_channel(mirror);
    initiator->channel_->push(pv::ChannelOpened{});
    mirror->push(pv::ChannelOpened{});
  }

private:
  mutable std::mutex mutex_;
  int next_ = 1;
  std::map<int, std::weak_ptr<FakeConnection>> connections_;
  std::vector<std::vector<pv::IceServer>> configs_;
};

inline Result<std::shared_ptr<pv::DataChannel>> FakeConnection::create_data_channel(std::string label) {
  (void)label;
  auto channel = std::make_shared<FakeChannel>(stack_.channel_label, stack_.channel_ordered, stack_.channel_retransmits);
  std::lock_guard lock(mutex_);
  channel_ = channel;
  return channel;
}

inline rt::Awaitable<Result<void>> FakeConnection::set_local_description(pv::SessionDescription d) {
  if (stack_.candidates) d.sdp += "a=candidate:1 1 udp 2122260223 127.0.0.1 9 typ host\r\n";
  {
    std::lock_guard lock(mutex_);
    local_ = std::move(d);
  }
  if (stack_.gathers) events_->on_gathering_complete();
  stack_.maybe_connect(id_);
  co_return Result<void>{};
}

inline rt::Awaitable<Result<void>> FakeConnection::set_remote_description(pv::SessionDescription d) {
  auto at = d.sdp.find("o=fake ");
  if (at == std::string::npos) co_return fail("fake stack: no such description");
  const int remote = std::stoi(d.sdp.substr(at + 7));
  if (remote != 0 && !stack_.knows(remote)) co_return fail("fake stack: no such description");
  {
    std::lock_guard lock(mutex_);
    remote_ = remote;
  }
  stack_.maybe_connect(id_);
  co_return Result<void>{};
}

}  // namespace tessarin::test
