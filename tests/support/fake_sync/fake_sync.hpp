// A stand-in for the product's sync service on 127.0.0.1, for every sync
// test: chat rooms over WebSocket (hello → state; pull → rows and rows-done,
// "excludeOwn"; push → ack with a sequence, duplicates by batch id; rows
// and presence broadcast to the room's other sockets; probe → probe-ok),
// checkpoint uploads (POST, which replace the room's checkpoint), the tail
// PUT, blobs under "/blob/{key}" (PUT and GET), diff sidecar posts,
// the HTTP fallback's "/chat2/{room}/rows" (pull and push), the checkpoint
// GET with Range (200, 206, 404, 416 and "x-chat2-checkpoint-seq"), and
// "/health". Wire bodies are those of libs/sync/FORMAT.md.
//
// A control side drops sockets, refuses dials, stalls the rooms, answers
// chosen HTTP statuses, sends error or any other frames, cuts a checkpoint
// download after some bytes, replaces the checkpoint, and lowers a room's
// head as if it lost its state.
//
// The service runs on a thread of its own from construction to
// destruction; every accessor is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doc/registry/records.hpp"

namespace tessarin::test {

class FakeSync {
public:
  struct Row {
    std::uint64_t seq = 0;
    std::string device;
    std::string batch_id;
    std::string bytes;
  };
  struct Received {
    std::string room;
    std::uint8_t kind = 0;
    std::string header;
    std::string payload;
  };
  struct Checkpoint {
    std::string bytes;
    std::uint64_t seq = 0;
    std::string identity;  // "x-chat2-checkpoint-seq"; empty: header left out
    std::string frontier;  // sent in the state frame
  };

  // A checkpoint upload as received: "seqCovered", the body and the
  // "x-chat2-frontier" header (Base64, as sent).
  struct Posted {
    std::uint64_t seq_covered = 0;
    std::string frontier;
    std::string bytes;
    std::string authorization;
  };

  FakeSync();
  ~FakeSync();
  FakeSync(const FakeSync&) = delete;
  FakeSync& operator=(const FakeSync&) = delete;

  // "http://127.0.0.1:PORT" and the room's WebSocket address.
  std::string base() const;
  std::string room_url(const std::string& room) const;

  // Registry rooms ("/registry/{org}/ws", JSON text frames tagged "t"):
  // hello → state (everything for a null cursor or one ahead of the room,
  // else the rows changed after it), push → the merged rows broadcast to
  // every socket with the next sequence, then the ack (duplicates by batch
  // id only acked), presence relayed to the others, probe → probe-ok.
  // Its sockets are those of the room named `registry_room(org)`, so the
  // socket controls above and below apply.
  std::string registry_url(const std::string& org) const;
  static std::string registry_room(const std::string& org);
  std::vector<registry::RegistryRow> registry_rows(const std::string& org) const;
  std::uint64_t registry_head(const std::string& org) const;
  // The registry room loses everything, as after a restart without its
  // data: its numbering goes on far above the old one and every older
  // cursor is below its floor, so each client gets a full state.
  void forget_registry(const std::string& org);
  // The registry room loses everything and numbers from 0 again: a client
  // whose cursor is ahead of it gets a full state.
  void rewind_registry(const std::string& org);
  void send_registry_frame(const std::string& org, const std::string& frame);

  // Rooms.
  std::vector<Row> rows(const std::string& room) const;
  std::uint64_t head(const std::string& room) const;
  // A row as if another device pushed it (broadcast to the room's sockets).
  std::uint64_t add_row(const std::string& room, const std::string& device, const std::string& bytes);
  // A restart that forgets: rows past `keep_up_to` are gone (a checkpoint
  // covering any of them too), the head goes back to it and later pushes
  // get those sequence numbers again.
  void lose_state(const std::string& room, std::uint64_t keep_up_to);
  void set_checkpoint(const std::string& room, std::optional<Checkpoint> checkpoint);
  std::optional<Checkpoint> checkpoint(const std::string& room) const;
  // Checkpoint uploads ("POST /chat2/{room}/checkpoint?seqCovered=N"): each
  // becomes the room's checkpoint.
  std::vector<Posted> posted_checkpoints(const std::string& room) const;
  // The last tail document put ("PUT /chat2/{room}/tail").
  std::optional<std::string> tail(const std::string& room) const;
  // Blobs under "/blob/{key}" (PUT stores, GET reads), keyed by the path
  // after "/blob/" as sent (percent escapes kept).
  std::optional<std::string> blob(const std::string& key) const;
  void put_blob(const std::string& key, std::string bytes);
  // The bodies of the diff sidecar posts ("POST /diff/{chat}") taken.
  std::vector<std::string> diff_posts(const std::string& chat) const;
  // Pushes are stored but not acknowledged while set.
  void hold_acks(bool hold);
  // Row frames of these sequence numbers are left out of pull answers and
  // broadcasts (once each), so the client sees a gap.
  void skip_row_once(const std::string& room, std::uint64_t seq);

  // Sockets.
  std::size_t open_sockets(const std::string& room) const;
  // The open sockets of one device (as its hello named it) in every room.
  std::size_t open_sockets_of(const std::string& device) const;
  void drop_sockets(const std::string& room);
  // Upgrades are answered 503 while set.
  void refuse_dials(bool refuse);
  // Refused upgrades wait for their answer while set.
  void hold_refusals(bool hold);
  // HTTP row pulls are answered with the rows as they stood when asked,
  // but the answer is sent only once cleared.
  void hold_pulls(bool hold);
  // How many pull answers the hold keeps back now.
  std::size_t held_pulls() const;
  // Frames from clients are read but not answered while set.
  void stall(bool stall);
  // Sends a frame to every socket of the room.
  void send_frame(const std::string& room, const std::string& frame);
  std::vector<Received> received(const std::string& room) const;
  // The request targets (path and query) of every WebSocket upgrade.
  std::vector<std::string> dial_targets() const;

  // HTTP.
  struct Seen {
    std::string method;
    std::string target;
    std::string range;
    std::string authorization;
  };
  std::vector<Seen> http_requests() const;
  // The next HTTP requests whose path starts with `prefix` get `status`
  // with an empty body (count times; 0: until cleared with a negative count).
  void answer_status(const std::string& prefix, int status, int count = 1);
  // The next checkpoint GET closes the connection after `bytes` bytes of
  // its body; with `then`, the room serves that checkpoint from then on.
  void cut_checkpoint_after(std::size_t bytes, std::optional<Checkpoint> then = std::nullopt);
  // The next checkpoint answers 206 from `offset` whatever was asked.
  void misplace_next_range(std::uint64_t offset);
  void set_health_status(int status);

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace tessarin::test
