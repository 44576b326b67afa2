#include "harness/adapter/event_stream.hpp"

namespace tessarin::harness {

namespace {

class ListStream final : public EventStream {
public:
  explicit ListStream(std::vector<AgentEvent> events) : events_(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end())) {}
  rt::Awaitable<std::optional<AgentEvent>> next() override {
    if (events_.empty()) co_return std::nullopt;
    std::optional<AgentEvent> event(std::move(events_.front()));
    events_.pop_front();
    co_return event;
  }

private:
  std::deque<AgentEvent> events_;
};

class ChannelStream final : public EventStream {
public:
  explicit ChannelStream(rt::Receiver<AgentEvent> receiver) : receiver_(std::move(receiver)) {}
  rt::Awaitable<std::optional<AgentEvent>> next() override { co_return co_await receiver_.recv(); }

private:
  rt::Receiver<AgentEvent> receiver_;
};

}  // namespace

EventStreamPtr stream_of(std::vector<AgentEvent> events) { return std::make_unique<ListStream>(std::move(events)); }

EventStreamPtr stream_from(rt::Receiver<AgentEvent> receiver) {
  return std::make_unique<ChannelStream>(std::move(receiver));
}

rt::Awaitable<std::vector<AgentEvent>> collect(EventStream& stream) {
  std::vector<AgentEvent> out;
  while (auto event = co_await stream.next()) out.push_back(std::move(*event));
  co_return out;
}

}  // namespace tessarin::harness
