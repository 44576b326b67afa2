// A preview connection: many byte streams to named services of the other
// side over one MuxTransport, and the streams the other side opens to this
// side's services. One side issues odd stream ids, the other even ones.
//
// Each connection runs a writer task (the one outbound queue of 64 frames),
// a reader task (frames checked and dispatched in arrival order), one pump
// per stream and one serving task per stream the other side opened. All of
// them are spawned through the task tracker the creator hands in and end
// with the connection's token, which a carrier failure or protocol error
// also cancels; the creator cancels it (or a parent) and waits for the
// tracker on its stop. A handle may be used from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/mux_frames.hpp"
#include "engine/previews/preview_stream.hpp"
#include "engine/previews/socket.hpp"

namespace tessarin::engine::previews {

inline constexpr std::size_t max_mux_streams = 64;
inline constexpr std::size_t outbound_queue_len = 64;
inline constexpr std::size_t stream_queue_len = 65538;
inline constexpr std::uint64_t last_stream_id = 0xFFFFFFFC;
inline constexpr std::chrono::seconds open_reply_timeout{10};
inline constexpr std::chrono::seconds service_connect_timeout{5};

// What serves the streams the other side opens. A connection only calls
// connect; connect_from also says which remote device asks (none for this
// engine's own requests).
class PreviewServices {
public:
  virtual ~PreviewServices() = default;
  virtual rt::Awaitable<Result<Socket>> connect_from(std::optional<std::string> peer, std::string service_id) = 0;
  virtual rt::Awaitable<Result<Socket>> connect(std::string service_id) {
    return connect_from(std::nullopt, std::move(service_id));
  }
};

// The services of this device as one remote device reaches them: every
// request carries that device's id, whatever peer the caller names.
class PeerServices final : public PreviewServices {
public:
  PeerServices(std::string peer, std::shared_ptr<PreviewServices> inner)
      : peer_(std::move(peer)), inner_(std::move(inner)) {}
  rt::Awaitable<Result<Socket>> connect(std::string service_id) override {
    return inner_->connect_from(peer_, std::move(service_id));
  }
  rt::Awaitable<Result<Socket>> connect_from(std::optional<std::string>, std::string service_id) override {
    return connect(std::move(service_id));
  }

private:
  std::string peer_;
  std::shared_ptr<PreviewServices> inner_;
};

struct MuxOptions {
  std::shared_ptr<MuxTransport> transport;
  std::shared_ptr<PreviewServices> services;
  bool odd_ids = true;
  rt::CancellationToken token;  // a fresh child of the creator's token
  std::reference_wrapper<const rt::Clock> clock;
  rt::TaskTracker* tasks = nullptr;  // outlives the connection's tasks
  std::optional<std::uint64_t> first_stream_id;  // tests: start near the end of the ids
};

class PreviewMux {
public:
  // Starts the writer, then the reader; never fails.
  static PreviewMux start(const rt::Executor& ex, MuxOptions options);

  // A stream to the other side's service `service_id` (1..128 bytes), once
  // the other side has connected it. `upgrade`: the stream carries an HTTP
  // connection being upgraded to a WebSocket.
  rt::Awaitable<Result<PreviewStream>> open_stream(std::string service_id, bool upgrade) const;

  bool is_closed() const;
  std::size_t live_streams() const;

  struct State;

private:
  explicit PreviewMux(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Two connections over a local socket pair, both serving this device's own
// services: the returned one issues odd ids and reaches the services
// through the other, which runs on until `parent` is cancelled.
Result<PreviewMux> start_loopback_pair(const rt::Executor& ex, std::shared_ptr<PreviewServices> services,
                                       const rt::CancellationToken& parent, const rt::Clock& clock,
                                       rt::TaskTracker& tasks);

}  // namespace tessarin::engine::previews
