/*
 * Plays the sync service on one loopback port: chat rooms and registry rooms over WebSocket, plus
 * their HTTP fallbacks, checkpoints, blobs and diffs. One thread runs the io_context; accept_loop
 * starts serve for each connection, which answers HTTP requests in a loop or upgrades and hands
 * the socket to run_room. There the reader passes messages to on_frame, which changes the room and
 * queues frames, and write_loop sends what is queued. Tests call in from other threads, so rooms,
 * registries and switches are read and changed under State's mutex, while sockets and timers are
 * touched on the io thread.
 */
#include "fake_sync.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "base/bytes/base64.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "sync/chat/frames.hpp"
#include "sync/chat/http_fallback.hpp"
#include "doc/registry/apply.hpp"
#include "support/fake_sync/gathered_writes.hpp"
#include "sync/registry/frames.hpp"

namespace tessarin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Completions come back as a tuple with the error code first, so a closed socket is a value to
// test and not an exception.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// What the room sockets gather into one send.
constexpr std::size_t send_bytes = 64 * 1024;


std::string row_header(const FakeSync::Row& r) {
  return json::write(sync::RowHeader{r.seq, r.device, r.batch_id});
}

std::string rows_done(std::uint64_t head) { return sync::encode_frame(sync::frame_kind::rows_done, json::write(sync::RowsDoneHeader{head})); }

using RoomSocket = beast::websocket::stream<GatheredWrites<tcp::socket>>;
// A frame as queued for the sockets: a room's row frames are shared by
// every pull and broadcast that sends them.
using Frame = std::shared_ptr<const std::string>;

// One room socket. It is shared by the room's list, its reader, its writer and any posted handler,
// so it lives until the last of them lets go.
struct Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)), wake(ws.get_executor()) {
    // The timer serves as a signal and never runs out by itself: cancelling it is what ends the
    // writer's wait.
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  RoomSocket ws;
  asio::steady_timer wake;
  std::deque<Frame> out;        // under the state's mutex
  bool wake_posted = false;     // under the state's mutex
  std::string room;
  // Empty until the client's hello names it.
  std::string device;
  // Set under the mutex by run_room once reading has ended; enqueue and the writer check it and
  // give up.
  bool closed = false;
  bool registry = false;  // a registry room socket: JSON text frames
};

}  // namespace

struct FakeSync::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mutex;
  struct Room {
    std::vector<Row> rows;
    // Each row's frame, beside `rows`: built once, not for every pull.
    std::vector<Frame> frames;
    // The sequence of the newest row, so the next append takes head + 1.
    std::uint64_t head = 0;
    std::uint64_t floor = 0;
    std::optional<Checkpoint> checkpoint;
    // Its bytes as the GETs serve them, shared with the writes in flight.
    std::shared_ptr<const std::string> checkpoint_body;
    // Batch id to the sequence it was stored at, which lets a repeated push get its first sequence
    // back.
    std::map<std::string, std::uint64_t> batches;
    // Sequences to leave out of one delivery, be it the broadcast or a pull, whichever asks first.
    std::set<std::uint64_t> skip;
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<Received> received;
    std::vector<Posted> posted;
    std::optional<std::string> tail;
  };
  std::map<std::string, std::string> blobs;
  std::map<std::string, std::vector<std::string>> diff_posts;
  std::uint64_t checkpoint_posts = 0;
  std::map<std::string, Room> rooms;
  // Under mutex. The bytes are copied once here, not per download: a 10 MB
  // body copied for each GET held its first byte back by the copy.
  static void put_checkpoint(Room& room, std::optional<Checkpoint> checkpoint) {
    // The copy comes before the move below, which would leave no bytes to copy.
    room.checkpoint_body = checkpoint ? std::make_shared<const std::string>(checkpoint->bytes) : nullptr;
    room.checkpoint = std::move(checkpoint);
  }
  // A registry room: the merged rows, each with the sequence of the push
  // that last changed it, and the devices' presence.
  struct Registry {
    // Keyed by kind and id.
    std::map<std::pair<std::string, std::string>, registry::RegistryRow> rows;
    std::uint64_t head = 0;
    std::uint64_t floor = 0;  // cursors below it are from a forgotten history
    std::set<std::string> batches;
    std::map<std::string, std::int64_t> presence;
  };
  std::map<std::string, Registry> registries;  // by org
  bool refuse = false;
  bool hold_refusals = false;
  bool hold_pulls = false;
  std::size_t pulls_held = 0;  // answers waiting for the hold to clear
  bool stalled = false;
  bool hold_acks = false;
  std::vector<std::string> dials;
  std::vector<Seen> seen;
  // A status for paths that start with `prefix`. A positive count is used up request by request; a
  // count of 0 stays until it is removed.
  struct Forced {
    std::string prefix;
    int status;
    int count;
  };
  std::vector<Forced> forced;
  // One-shot switches for the checkpoint GET: where to cut the body, what replaces the checkpoint
  // after the cut, and an offset to serve in place of the one asked for.
  std::optional<std::size_t> cut_after;
  std::optional<Checkpoint> after_cut;
  std::optional<std::uint64_t> misplace;
  int health = 200;

  // Under mutex.
  void enqueue(const std::shared_ptr<Conn>& c, std::string frame) {
    enqueue(c, std::make_shared<const std::string>(std::move(frame)));
  }
  // Called from the io thread and from tests alike, so it only queues and posts. A frame for a
  // closed socket is dropped.
  void enqueue(const std::shared_ptr<Conn>& c, Frame frame) {
    if (c->closed) return;
    c->out.push_back(std::move(frame));
    // One wake for what queues before the writer takes it.
    if (std::exchange(c->wake_posted, true)) return;
    // The timer is not safe to share between threads, so the cancel runs on the io thread; the
    // captured pointer keeps the socket alive until then.
    asio::post(io, [c] { c->wake.cancel(); });
  }
  // Asking uses the mark up: a true answer is given once per mark.
  bool skipped(Room& room, std::uint64_t seq) {
    if (!room.skip.contains(seq)) return false;
    room.skip.erase(seq);
    return true;
  }
  // Stores a row and broadcasts it to the room's sockets except `from`; a null `from` leaves
  // nobody out. An empty batch id is not remembered, so such rows are never taken for duplicates.
  std::uint64_t append(Room& room, const std::string& device, const std::string& batch_id, const std::string& bytes,
                       const Conn* from) {
    const std::uint64_t seq = ++room.head;
    room.rows.push_back({seq, device, batch_id, bytes});
    if (!batch_id.empty()) room.batches[batch_id] = seq;
    const auto& row = room.rows.back();
    const auto& frame = room.frames.emplace_back(
        std::make_shared<const std::string>(sync::encode_frame(sync::frame_kind::row, row_header(row), row.bytes)));
    // The row is stored all the same, so clients miss the broadcast but a later pull delivers it.
    if (skipped(room, seq)) return seq;
    for (auto& c : room.conns)
      if (c.get() != from) enqueue(c, frame);
    return seq;
  }
  // Counts just the rows the checkpoint does not cover: with a checkpoint at 3 and rows 1 to 5,
  // row_count is 2 and row_bytes sums rows 4 and 5. The payload is the checkpoint's frontier,
  // empty without one.
  std::string state_frame(Room& room) {
    sync::StateHeader s;
    s.head_seq = room.head;
    s.seq_floor = room.floor;
    if (room.checkpoint) {
      s.checkpoint_seq = room.checkpoint->seq;
      s.checkpoint_size = room.checkpoint->bytes.size();
    }
    for (const auto& r : room.rows)
      if (r.seq > s.checkpoint_seq) {
        ++s.row_count;
        s.row_bytes += r.bytes.size();
      }
    return sync::encode_frame(sync::frame_kind::state, json::write(s), room.checkpoint ? room.checkpoint->frontier : "");
  }
  // The rows after the cursor in order, closed by a rows_done frame that carries the room's head
  // even if a row was skipped. With nothing to send, the answer is that one frame.
  std::vector<Frame> pull(Room& room, std::uint64_t after, bool exclude_own, const std::string& device) {
    std::vector<Frame> out;
    for (std::size_t i = 0; i < room.rows.size(); ++i) {
      const auto& r = room.rows[i];
      // skipped() must be asked last: it spends the mark, and a row that the cursor or the device
      // already rules out should not cost one.
      if (r.seq <= after || (exclude_own && r.device == device) || skipped(room, r.seq)) continue;
      out.push_back(room.frames[i]);
    }
    out.push_back(std::make_shared<const std::string>(rows_done(room.head)));
    return out;
  }
  // The ack of a push, storing it unless its batch is known.
  std::string push(Room& room, const std::string& batch_id, const std::string& device, const std::string& bytes,
                   const Conn* from) {
    // A known batch is neither stored nor broadcast again. If batch b1 was stored at 4, pushing it
    // again acks 4 with the duplicate flag true.
    auto known = room.batches.find(batch_id);
    if (known != room.batches.end())
      return json::write(sync::AckHeader{batch_id, known->second, true});
    const auto seq = append(room, device, batch_id, bytes, from);
    return json::write(sync::AckHeader{batch_id, seq, false});
  }

  void on_registry_frame(const std::shared_ptr<Conn>& conn, const std::string& message);
  // Under mutex: a push's ack (the merged rows broadcast first), and the
  // state frame for a cursor.
  std::string registry_push(Room& room, Registry& reg, const sync::registry_room::ClientFrame& frame);
  std::string registry_state(Registry& reg, std::optional<std::uint64_t> cursor);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  // Returns once `flag` is clear, so that a test can act while an answer
  // is held.
  asio::awaitable<void> wait_while(bool State::*flag);
  asio::awaitable<void> run_room(std::shared_ptr<Conn> conn);
  asio::awaitable<void> write_loop(std::shared_ptr<Conn> conn);
  void on_frame(const std::shared_ptr<Conn>& conn, const std::string& message);
  // The first rule whose prefix fits wins, in the order they were added. A rule with count 2
  // answers two requests and is gone for the third.
  std::optional<int> forced_status(std::string_view path) {
    for (auto it = forced.begin(); it != forced.end(); ++it) {
      if (!path.starts_with(it->prefix)) continue;
      const int status = it->status;
      // Erasing ends the iterator's life, hence the copy of the status above and the return right
      // after.
      if (it->count > 0 && --it->count == 0) forced.erase(it);
      return status;
    }
    return std::nullopt;
  }
};

namespace {

struct Target {
  std::vector<std::string> segments;
  std::map<std::string, std::string> query;
  std::string path;
};

// Splits a request target into decoded parts. A target that does not parse gives empty fields,
// which fit no route. For a repeated query key the last value stands.
Target parse_target(std::string_view text) {
  Target t;
  auto url = boost::urls::parse_origin_form(text);
  if (!url) return t;
  t.path = std::string(url->path());
  for (auto s : url->segments()) t.segments.emplace_back(s);
  for (auto p : url->params()) t.query[p.key] = p.value;
  return t;
}

// The room's name when the path is exactly "/chat2/{room}/{last}": "/chat2/r1/ws" with last "ws"
// gives "r1". Paths with more or fewer segments give nothing.
std::optional<std::string> room_of(const Target& t, std::string_view last) {
  if (t.segments.size() == 3 && t.segments[0] == "chat2" && t.segments[2] == last) return t.segments[1];
  return std::nullopt;
}

// "/registry/{org}/{last}": the org.
std::optional<std::string> registry_of(const Target& t, std::string_view last) {
  if (t.segments.size() == 3 && t.segments[0] == "registry" && t.segments[2] == last) return t.segments[1];
  return std::nullopt;
}

// Registry sockets and received frames are kept in `rooms` under this prefixed name, so org "acme"
// is found at "registry/acme" there and at plain "acme" in `registries`.
std::string registry_room_name(const std::string& org) { return "registry/" + org; }

}  // namespace

// Each connection gets a coroutine of its own, so a held answer on one does not keep others from
// being accepted.
asio::awaitable<void> FakeSync::State::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

// Looks at the flag each millisecond. The lock is dropped before each pause: held across a
// suspension, it would block the one io thread and the test that wants to clear the flag.
asio::awaitable<void> FakeSync::State::wait_while(bool State::*flag) {
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (!(this->*flag)) co_return;
    }
    asio::steady_timer pause(io, std::chrono::milliseconds(1));
    (void)co_await pause.async_wait(tuple);
  }
}

asio::awaitable<void> FakeSync::State::serve(tcp::socket socket) {
  // Outlives the single request, since a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Beast limits request bodies to 1 MB by default; larger checkpoint and blob uploads must get
    // through.
    parser.body_limit(64 * 1024 * 1024);
    auto [read_error, n] = co_await http::async_read(socket, buffer, parser, tuple);
    if (read_error) co_return;
    auto req = parser.release();
    const std::string target_text(req.target());
    auto target = parse_target(target_text);

    // Upgrades branch off before the routes below, so they appear in `dials` and not in `seen`,
    // and forced statuses do not touch them.
    if (beast::websocket::is_upgrade(req)) {
      auto org = registry_of(target, "ws");
      auto room = org ? std::optional<std::string>(registry_room_name(*org)) : room_of(target, "ws");
      bool refused = false;
      {
        std::lock_guard lock(mutex);
        dials.push_back(target_text);
        // A path that names no room is refused too. The dial has been logged by now, so refused
        // ones count among the dial targets.
        refused = refuse || !room;
      }
      if (refused) {
        // Returns at once unless refusals are held. The lock is already released here, as
        // wait_while takes it itself.
        co_await wait_while(&State::hold_refusals);
        http::response<http::string_body> res{http::status::service_unavailable, req.version()};
        res.body() = "unavailable";
        res.prepare_payload();
        co_await http::async_write(socket, res, tuple);
        co_return;
      }
      // The writer gathers its own sends (GatheredWrites): Nagle's wait
      // would only hold each one back for the client's delayed ack.
      socket.set_option(tcp::no_delay(true));
      // The socket moves into the connection; from here on this coroutine reaches it through
      // `conn` alone.
      auto conn = std::make_shared<Conn>(std::move(socket));
      conn->room = *room;
      conn->registry = org.has_value();
      // Registry rooms speak JSON text messages, chat rooms binary frames.
      conn->ws.binary(!conn->registry);
      auto [aec] = co_await conn->ws.async_accept(req, tuple);
      if (aec) co_return;
      co_await run_room(conn);
      co_return;
    }

    http::response<http::string_body> res{http::status::ok, req.version()};
    // Holding this pointer keeps the bytes alive through the write even if a test replaces the
    // checkpoint meanwhile.
    std::shared_ptr<const std::string> served;  // a checkpoint's bytes, sent from served_from on
    std::size_t served_from = 0;
    bool cut = false;
    std::size_t cut_bytes = 0;
    bool held = false;  // a pull answer, sent once released
    {
      // The whole answer is worked out under one lock, so it shows the state of a single moment.
      // Nothing in this block may suspend; sending comes after it.
      std::lock_guard lock(mutex);
      // Logged before a forced status is looked up, so requests that are made to fail are seen as
      // well.
      seen.push_back({std::string(req.method_string()), target_text, std::string(req[http::field::range]),
                      std::string(req[http::field::authorization])});
      if (auto forced_code = forced_status(target.path)) {
        res.result(static_cast<unsigned>(*forced_code));
      } else if (auto org = registry_of(target, "push"); org && req.method() == http::verb::post) {
        auto frame = sync::registry_room::read_client_frame(req.body());
        if (!frame || frame->t != "push") {
          res.result(http::status::bad_request);
        } else {
          // The rows go out to the org's open sockets just as for a push made over a socket.
          // Naming a room or org creates it here if it is new.
          res.body() = registry_push(rooms[registry_room_name(*org)], registries[*org], *frame);
          res.set(http::field::content_type, "application/json");
        }
      } else if (auto rows_org = registry_of(target, "rows")) {
        auto& reg = registries[*rows_org];
        std::optional<std::uint64_t> since;
        // Without "since" the cursor stays empty, which asks for the full state.
        if (auto it = target.query.find("since"); it != target.query.end()) since = std::stoull(it->second);
        res.body() = registry_state(reg, since);
        res.set(http::field::content_type, "application/json");
      } else if (target.path == "/health") {
        res.result(static_cast<unsigned>(health));
      } else if (auto rows_room = room_of(target, "rows")) {
        auto& r = rooms[*rows_room];
        if (req.method() == http::verb::get) {
          std::uint64_t after = 0;
          if (auto it = target.query.find("after"); it != target.query.end()) after = std::stoull(it->second);
          std::vector<std::string> messages;
          // exclude_own is false, so the device in the query changes nothing and its own rows come
          // back too.
          for (const auto& frame : pull(r, after, false, target.query["device"])) messages.push_back(*frame);
          res.body() = sync::framed_body(messages);
          res.set(http::field::content_type, "application/octet-stream");
          // The body is already built, so rows added while the answer is held do not appear in it.
          held = hold_pulls;
          pulls_held += held;
        } else {
          // Methods other than GET are taken as a push. With no socket to leave out, the broadcast
          // also reaches the pushing device's own sockets.
          res.body() = push(r, target.query["batchId"], target.query["device"], req.body(), nullptr);
          res.set(http::field::content_type, "application/json");
        }
      } else if (auto posted_room = room_of(target, "checkpoint"); posted_room && req.method() == http::verb::post) {
        // A checkpoint upload: it becomes the room's checkpoint, covering
        // the rows up to seqCovered.
        auto& r = rooms[*posted_room];
        Posted p;
        p.seq_covered = std::stoull(target.query["seqCovered"]);
        p.frontier = std::string(req["x-chat2-frontier"]);
        p.bytes = req.body();
        p.authorization = std::string(req[http::field::authorization]);
        r.posted.push_back(p);
        Checkpoint cp;
        cp.bytes = p.bytes;
        cp.seq = p.seq_covered;
        // The counter tells apart uploads that cover the same rows: two uploads up to 7 may be
        // "7-1" and "7-2".
        cp.identity = std::to_string(p.seq_covered) + "-" + std::to_string(++checkpoint_posts);
        // The header carries the frontier as base64. The checkpoint keeps it decoded for state
        // frames, or empty if it does not decode, while the posted record keeps the header's text.
        cp.frontier = bytes::base64_decode(p.frontier).value_or("");
        put_checkpoint(r, std::move(cp));
        // The floor only rises here: an upload that covers less than an earlier one leaves it
        // alone. The covered rows stay in the room.
        r.floor = std::max(r.floor, p.seq_covered);
      } else if (auto tail_room = room_of(target, "tail"); tail_room && req.method() == http::verb::put) {
        rooms[*tail_room].tail = req.body();
      } else if (target.path.starts_with("/diff/") && req.method() == http::verb::post) {
        // Six characters are "/diff/", so "/diff/c1" files the body under "c1". Bodies pile up in
        // order of arrival.
        diff_posts[target.path.substr(6)].push_back(req.body());
      } else if (target.path.starts_with("/blob/")) {
        const auto key = target.path.substr(6);
        // PUT stores or replaces; other methods read.
        if (req.method() == http::verb::put) {
          blobs[key] = req.body();
        } else if (auto it = blobs.find(key); it != blobs.end()) {
          res.body() = it->second;
          res.set(http::field::content_type, "application/octet-stream");
        } else {
          res.result(http::status::not_found);
        }
      } else if (auto cp_room = room_of(target, "checkpoint")) {
        auto& r = rooms[*cp_room];
        if (!r.checkpoint) {
          res.result(http::status::not_found);
        } else {
          const auto& cp = *r.checkpoint;
          if (!cp.identity.empty()) res.set("x-chat2-checkpoint-seq", cp.identity);
          std::uint64_t from = 0;
          const std::string range(req[http::field::range]);
          // Parsing stops at the dash, so "bytes=400-" and "bytes=400-499" both mean 400, and the
          // answer runs to the end of the checkpoint either way.
          if (range.starts_with("bytes=")) from = std::stoull(range.substr(6));
          // Used once, and even for a request without a range: the answer is a 206 whose
          // Content-Range names the offset really served.
          if (misplace) {
            from = *misplace;
            misplace.reset();
            res.result(http::status::partial_content);
          } else if (!range.empty()) {
            res.result(http::status::partial_content);
          }
          // An offset at or past the end is not satisfiable: with 1000 bytes, 999 still serves one
          // byte and 1000 gets a 416. Offset 0 of an empty checkpoint is let through.
          if (from > cp.bytes.size() || (from == cp.bytes.size() && from > 0)) {
            res.result(http::status::range_not_satisfiable);
          } else {
            if (res.result() == http::status::partial_content)
              res.set(http::field::content_range, "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(cp.bytes.size() - 1) + "/" +
                                                      std::to_string(cp.bytes.size()));
            // The cut needs a body of its own, since the checkpoint may be swapped below while
            // this answer still has to be sent.
            if (cut_after) {
              res.body() = cp.bytes.substr(from);
              cut = true;
              // A cut point past the end sends the whole rest.
              cut_bytes = std::min(*cut_after, res.body().size());
              cut_after.reset();
              // Last use of this checkpoint: the swap replaces what `cp` refers to. A client that
              // resumes after the cut then meets the new one, or the same one if none was given.
              if (after_cut) put_checkpoint(r, std::exchange(after_cut, std::nullopt));
            } else {
              served = r.checkpoint_body;
              served_from = from;
            }
          }
        }
      } else {
        res.result(http::status::not_found);
      }
    }
    // The answer waits with the mutex free. The count drops only once the hold has cleared, so
    // held_pulls() tells a test when a request has reached this point.
    if (held) {
      co_await wait_while(&State::hold_pulls);
      std::lock_guard lock(mutex);
      --pulls_held;
    }
    // Sets Content-Length from the body, which for a cut answer is the full remainder and not the
    // part that will be sent.
    res.prepare_payload();
    if (cut) {
      // Announce the whole body, send only its start, then close.
      http::response_serializer<http::string_body> sr(res);
      auto [hec, hn] = co_await http::async_write_header(socket, sr, tuple);
      if (hec) co_return;
      // If 1000 bytes were announced and the cut is at 300, the client gets 300 and then the end
      // of the connection.
      co_await asio::async_write(socket, asio::buffer(res.body().data(), cut_bytes), tuple);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
    if (served) {
      // The span body only points at the shared bytes, so a large checkpoint is not copied again
      // for each download.
      http::response<http::span_body<const char>> out{res.result(), req.version()};
      // Content-Length is left behind because it was worked out for the empty body of `res`;
      // prepare_payload below sets the right one.
      for (const auto& field : res)
        if (field.name() != http::field::content_length) out.set(field.name_string(), field.value());
      out.body() = http::span_body<const char>::value_type(served->data() + served_from, served->size() - served_from);
      out.prepare_payload();
      out.keep_alive(req.keep_alive());
      auto [sec, sn] = co_await http::async_write(socket, out, tuple);
      if (sec || !out.keep_alive()) co_return;
      continue;
    }
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(socket, res, tuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

// The socket's one writer of room frames. It takes the whole queue at a time, sends it outside the
// lock, and sleeps on the timer when there is nothing to send.
asio::awaitable<void> FakeSync::State::write_loop(std::shared_ptr<Conn> conn) {
  for (;;) {
    std::deque<Frame> batch;
    {
      std::lock_guard lock(mutex);
      if (conn->closed) co_return;
      batch.swap(conn->out);
      // Cleared under the same lock as the swap: a frame queued from now on is not in this batch
      // and must post a wake of its own.
      conn->wake_posted = false;
    }
    if (batch.empty()) {
      conn->wake.expires_at(asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(mutex);
        // Looks again before sleeping, because a cancel ends a wait that has begun and leaves no
        // trace for a later one.
        if (conn->closed) co_return;
        if (!conn->out.empty()) continue;
      }
      // The result is not needed: whatever ended the wait, the loop goes back to look at the queue
      // and the closed flag.
      co_await conn->wake.async_wait(tuple);
      continue;
    }
    // What is queued leaves in sends of some 64 KiB, each as soon as it is
    // framed: the loop lets the send before it complete first (on this one
    // thread), or every send after the first would wait until the whole
    // pull was framed.
    auto& gathered = conn->ws.next_layer();
    std::size_t held = 0;
    gathered.open_batch();
    for (auto& next : batch) {
      // Written in place: the layer takes the frame without waiting.
      boost::system::error_code ec;
      conn->ws.write(asio::buffer(*next), ec);
      if (ec) co_return;
      // Counts frame bytes since the batch was opened. With frames of 30 KiB the third brings it
      // to 90 KiB and closes the batch, so a send may exceed the limit by part of a frame.
      if ((held += next->size()) >= send_bytes) {
        gathered.close_batch();
        co_await asio::post(io, asio::use_awaitable);
        gathered.open_batch();
        held = 0;
      }
    }
    gathered.close_batch();
  }
}

// Owns the connection's time in the room: joins it, starts the writer, reads until an error or
// close, then leaves. Broadcasts reach the socket from the moment it joins, even before its hello.
asio::awaitable<void> FakeSync::State::run_room(std::shared_ptr<Conn> conn) {
  {
    std::lock_guard lock(mutex);
    rooms[conn->room].conns.push_back(conn);
  }
  asio::co_spawn(io, write_loop(conn), asio::detached);
  beast::flat_buffer buffer;
  for (;;) {
    // Reads append to the buffer; uncleared, the second message would arrive with the first in
    // front of it.
    buffer.clear();
    auto [ec, n] = co_await conn->ws.async_read(buffer, tuple);
    if (ec) break;
    on_frame(conn, beast::buffers_to_string(buffer.data()));
  }
  std::lock_guard lock(mutex);
  // Closing, waking and leaving the room happen under one lock, so no frame is queued in between.
  conn->closed = true;
  // A sleeping writer must be woken to see the flag and end; otherwise it would wait on, holding
  // the connection.
  conn->wake.cancel();
  std::erase(rooms[conn->room].conns, conn);
}

// Merges a push into the registry under one new sequence, broadcasts the changed rows and returns
// the ack. The caller queues the ack afterwards, so the pusher, which is in the broadcast too,
// gets the rows first.
std::string FakeSync::State::registry_push(Room& room, Registry& reg, const sync::registry_room::ClientFrame& frame) {
  namespace rr = sync::registry_room;
  // The insert both checks and records the batch. A repeated one changes nothing and is acked with
  // 0 operations and the current head.
  if (!reg.batches.insert(frame.batch).second) return rr::ack_frame({frame.batch, 0, reg.head});
  rr::server::Rows rows;
  // One number for the whole push, spent even if no row changes.
  rows.seq = ++reg.head;
  // A set, so a row touched by several operations is sent once in its final form: three operations
  // of which two hit the same row broadcast two rows, and the ack still counts three.
  std::set<std::pair<std::string, std::string>> changed;
  for (const auto& op : frame.ops) {
    const std::pair key{op.kind, op.id};
    auto it = reg.rows.find(key);
    std::optional<registry::RegistryRow> before;
    if (it != reg.rows.end()) before = it->second;
    auto applied = registry::apply_row_op(before, op);
    // The operation left no row to store, so the map stays as it is.
    if (!applied.row) continue;
    applied.row->seq = rows.seq;
    reg.rows.insert_or_assign(key, std::move(*applied.row));
    changed.insert(key);
  }
  for (const auto& key : changed) rows.rows.push_back(reg.rows.at(key));
  const auto text = rr::rows_frame(rows);
  for (auto& c : room.conns) enqueue(c, text);
  return rr::ack_frame({frame.batch, frame.ops.size(), rows.seq});
}

// With head 7 and floor 3, cursor 5 gets the rows changed at 6 and 7 and cursor 7 gets none;
// cursor 2, cursor 9 or no cursor gets the full set.
std::string FakeSync::State::registry_state(Registry& reg, std::optional<std::uint64_t> cursor) {
  namespace rr = sync::registry_room;
  rr::server::State state;
  state.seq = reg.head;
  state.gc_floor = reg.floor;
  // A cursor the room can serve from gets what came after it; none, one
  // ahead of the room (it went back) or one from before what it forgot
  // gets everything.
  state.full = !cursor || *cursor > reg.head || *cursor < reg.floor;
  // `full` is tested first, which also keeps a missing cursor from being read.
  for (const auto& [key, row] : reg.rows)
    if (state.full || row.seq > *cursor) state.rows.push_back(row);
  state.presence = reg.presence;
  return rr::state_frame(state);
}

void FakeSync::State::on_registry_frame(const std::shared_ptr<Conn>& conn, const std::string& message) {
  namespace rr = sync::registry_room;
  auto frame = rr::read_client_frame(message);
  std::lock_guard lock(mutex);
  auto& room = rooms[conn->room];
  // Recorded as it came and before it is judged, so unreadable messages show up in received() as
  // well.
  room.received.push_back({conn->room, 0, message, {}});
  // A stalled room takes messages in and stays silent.
  if (!frame || stalled) return;
  // The org is what follows the prefix: "registry/acme" gives "acme".
  auto& reg = registries[conn->room.substr(std::string_view("registry/").size())];
  if (frame->t == "hello") {
    conn->device = frame->device;
    enqueue(conn, registry_state(reg, frame->cursor));
  } else if (frame->t == "push") {
    auto ack = registry_push(room, reg, *frame);
    // The push has taken effect and been broadcast by now; a withheld ack is dropped, not sent
    // later.
    if (!hold_acks) enqueue(conn, ack);
  } else if (frame->t == "presence") {
    // Kept for the state frames of later hellos and passed on to the other sockets.
    reg.presence[conn->device] = frame->at;
    const auto text = rr::server_presence_frame({conn->device, frame->at});
    for (auto& c : room.conns)
      if (c != conn) enqueue(c, text);
  } else if (frame->t == "probe") {
    enqueue(conn, json::write(rr::ServerFrame{rr::server::ProbeOk{reg.head}}));
  }
}

// Answers one message from a chat room socket. Unlike in registry rooms, a message that does not
// split into a frame is not recorded.
void FakeSync::State::on_frame(const std::shared_ptr<Conn>& conn, const std::string& message) {
  if (conn->registry) {
    // Handed over before the lock is taken: the callee locks the same mutex, which is not
    // recursive.
    on_registry_frame(conn, message);
    return;
  }
  auto frame = sync::split_frame(message);
  std::lock_guard lock(mutex);
  auto& room = rooms[conn->room];
  if (!frame) return;
  room.received.push_back({conn->room, frame->kind, json::write(frame->header), frame->payload});
  if (stalled) return;
  const auto& h = frame->header;
  // A field that is missing or not an unsigned number counts as 0, so a pull without "after"
  // starts from the first row.
  auto uint_of = [&](std::string_view key) -> std::uint64_t {
    const auto* v = h.find(key);
    return v && v->kind() == json::Kind::UInt ? v->as_uint() : 0;
  };
  auto text_of = [&](std::string_view key) -> std::string {
    const auto* v = h.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  switch (frame->kind) {
    case sync::frame_kind::hello:
      conn->device = text_of("device");
      enqueue(conn, state_frame(room));
      break;
    case sync::frame_kind::pull: {
      const auto* own = h.find("excludeOwn");
      // The frames are queued under the one lock, so no broadcast slips in between the rows and
      // their rows_done.
      for (auto& f : pull(room, uint_of("after"), own && own->is_bool() && own->as_bool(), conn->device))
        enqueue(conn, std::move(f));
      break;
    }
    case sync::frame_kind::push: {
      // The pusher is left out of the broadcast and learns its row's sequence from the ack.
      auto ack = push(room, text_of("batchId"), conn->device, frame->payload, conn.get());
      if (!hold_acks) enqueue(conn, sync::encode_frame(sync::frame_kind::ack, ack));
      break;
    }
    case sync::frame_kind::presence:
      // Passed on unchanged and not stored, so a socket that joins later does not see it.
      for (auto& c : room.conns)
        if (c != conn) enqueue(c, message);
      break;
    case sync::frame_kind::probe:
      enqueue(conn, sync::encode_frame(sync::frame_kind::probe_ok, json::write(sync::ProbeOkHeader{room.head})));
      break;
    default: break;
  }
}

// Once this returns the port is listening, so a test may dial straight away.
FakeSync::FakeSync() : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.acceptor.open(tcp::v4());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system pick a free one, which can be read back only after the bind; tests can
  // thus run side by side.
  s.acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Must come before run(), which returns at once when there is no work; the pending accept keeps
  // it going.
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeSync::~FakeSync() {
  // Makes run() return without waiting for open sockets or held answers. The join must follow
  // before the state is let go, as the thread uses it by reference.
  state_->io.stop();
  state_->thread.join();
}

std::string FakeSync::base() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::string FakeSync::room_url(const std::string& room) const {
  return "ws://127.0.0.1:" + std::to_string(state_->port) + "/chat2/" + room + "/ws";
}

std::string FakeSync::registry_url(const std::string& org) const {
  return "ws://127.0.0.1:" + std::to_string(state_->port) + "/registry/" + org + "/ws";
}
std::string FakeSync::registry_room(const std::string& org) { return registry_room_name(org); }
std::vector<registry::RegistryRow> FakeSync::registry_rows(const std::string& org) const {
  std::lock_guard lock(state_->mutex);
  std::vector<registry::RegistryRow> out;
  // Looking up an unknown org creates an empty one, so the answer is an empty list and not an
  // error.
  for (const auto& [key, row] : state_->registries[org].rows) out.push_back(row);
  return out;
}
std::uint64_t FakeSync::registry_head(const std::string& org) const {
  std::lock_guard lock(state_->mutex);
  return state_->registries[org].head;
}
void FakeSync::forget_registry(const std::string& org) {
  std::lock_guard lock(state_->mutex);
  auto& reg = state_->registries[org];
  // Starts a new history far above the old one. From head 7, head and floor become 1000007, so a
  // client's cursor 7 lies below the floor and gets the full state, and the next push takes
  // 1000008.
  const auto era = reg.head + 1'000'000;
  // Known batches and presence go as well, so a batch pushed before would be applied again.
  reg = State::Registry{};
  reg.head = era;
  reg.floor = era;
}
void FakeSync::rewind_registry(const std::string& org) {
  std::lock_guard lock(state_->mutex);
  // The next use starts afresh at head 0, so old cursors above 0 are ahead of the room and get the
  // full state. Open sockets stay, being kept in `rooms`.
  state_->registries.erase(org);
}
void FakeSync::send_registry_frame(const std::string& org, const std::string& frame) {
  send_frame(registry_room_name(org), frame);
}

std::vector<FakeSync::Row> FakeSync::rows(const std::string& room) const {
  std::lock_guard lock(state_->mutex);
  return state_->rooms[room].rows;
}
std::uint64_t FakeSync::head(const std::string& room) const {
  std::lock_guard lock(state_->mutex);
  return state_->rooms[room].head;
}
// Appends a row as if `device` had pushed it, and broadcasts it to the room's sockets, those of
// that device included.
std::uint64_t FakeSync::add_row(const std::string& room, const std::string& device, const std::string& bytes) {
  std::lock_guard lock(state_->mutex);
  return state_->append(state_->rooms[room], device, "", bytes, nullptr);
}
// Takes the room back to an earlier head without telling its sockets. Keeping up to 3 of 5 rows
// drops rows 4 and 5, and the next append is numbered 4 again.
void FakeSync::lose_state(const std::string& room, std::uint64_t keep_up_to) {
  std::lock_guard lock(state_->mutex);
  auto& r = state_->rooms[room];
  std::erase_if(r.rows, [&](const Row& row) { return row.seq > keep_up_to; });
  r.frames.resize(r.rows.size());  // the rows left are the oldest
  r.head = keep_up_to;
  // Batches of the dropped rows are forgotten, so a client that pushes them again gets them stored
  // and not acked as duplicates.
  std::erase_if(r.batches, [&](const auto& b) { return b.second > keep_up_to; });
  // A checkpoint covering rows past the new head went with them: it would
  // stand for sequence numbers the room now hands out for other rows.
  if (r.checkpoint && r.checkpoint->seq > keep_up_to) State::put_checkpoint(r, std::nullopt);
  r.floor = std::min(r.floor, keep_up_to);
}
std::vector<FakeSync::Posted> FakeSync::posted_checkpoints(const std::string& room) const {
  std::lock_guard lock(state_->mutex);
  // Uses find, so asking about an unknown room does not create it.
  auto it = state_->rooms.find(room);
  return it == state_->rooms.end() ? std::vector<Posted>{} : it->second.posted;
}
std::optional<FakeSync::Checkpoint> FakeSync::checkpoint(const std::string& room) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->rooms.find(room);
  return it == state_->rooms.end() ? std::nullopt : it->second.checkpoint;
}
std::optional<std::string> FakeSync::tail(const std::string& room) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->rooms.find(room);
  return it == state_->rooms.end() ? std::nullopt : it->second.tail;
}
std::optional<std::string> FakeSync::blob(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->blobs.find(key);
  return it == state_->blobs.end() ? std::nullopt : std::optional<std::string>(it->second);
}
std::vector<std::string> FakeSync::diff_posts(const std::string& chat) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->diff_posts.find(chat);
  return it == state_->diff_posts.end() ? std::vector<std::string>{} : it->second;
}
void FakeSync::put_blob(const std::string& key, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->blobs[key] = std::move(bytes);
}

// An empty value removes the checkpoint. The floor and the rows are left as they are.
void FakeSync::set_checkpoint(const std::string& room, std::optional<Checkpoint> checkpoint) {
  std::lock_guard lock(state_->mutex);
  State::put_checkpoint(state_->rooms[room], std::move(checkpoint));
}
void FakeSync::hold_acks(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_acks = hold;
}
void FakeSync::skip_row_once(const std::string& room, std::uint64_t seq) {
  std::lock_guard lock(state_->mutex);
  state_->rooms[room].skip.insert(seq);
}
std::size_t FakeSync::open_sockets(const std::string& room) const {
  std::lock_guard lock(state_->mutex);
  return state_->rooms[room].conns.size();
}
// A socket counts once its hello has named the device. Chat and registry rooms are both searched.
std::size_t FakeSync::open_sockets_of(const std::string& device) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [name, room] : state_->rooms)
    n += std::ranges::count_if(room.conns, [&](const std::shared_ptr<Conn>& c) { return c->device == device; });
  return n;
}
// Closes the TCP connections without a WebSocket close handshake. It only posts the closes, so
// open_sockets() may still count them until their readers have failed and left the room.
void FakeSync::drop_sockets(const std::string& room) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(state_->mutex);
    // The copied list keeps the connections alive until the posted closes have run.
    conns = state_->rooms[room].conns;
  }
  for (auto& c : conns)
    asio::post(state_->io, [c] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(c->ws).close(ignored);
    });
}
void FakeSync::refuse_dials(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse = refuse;
}
void FakeSync::hold_refusals(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_refusals = hold;
}
void FakeSync::hold_pulls(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_pulls = hold;
}
std::size_t FakeSync::held_pulls() const {
  std::lock_guard lock(state_->mutex);
  return state_->pulls_held;
}
// Affects what sockets send in: frames are recorded and left unanswered. HTTP requests and frames
// sent by the test still go through.
void FakeSync::stall(bool stall) {
  std::lock_guard lock(state_->mutex);
  state_->stalled = stall;
}
// Sends the text as it stands to the room's open sockets, without checking it or storing a row.
void FakeSync::send_frame(const std::string& room, const std::string& frame) {
  std::lock_guard lock(state_->mutex);
  for (auto& c : state_->rooms[room].conns) state_->enqueue(c, frame);
}
std::vector<FakeSync::Received> FakeSync::received(const std::string& room) const {
  std::lock_guard lock(state_->mutex);
  return state_->rooms[room].received;
}
std::vector<std::string> FakeSync::dial_targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->dials;
}
std::vector<FakeSync::Seen> FakeSync::http_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}
// A positive count answers that many requests, 0 answers until removed, and a negative one removes
// the rules with exactly this prefix. Rules add up, and an earlier one goes first.
void FakeSync::answer_status(const std::string& prefix, int status, int count) {
  std::lock_guard lock(state_->mutex);
  if (count < 0) {
    std::erase_if(state_->forced, [&](const State::Forced& f) { return f.prefix == prefix; });
    return;
  }
  state_->forced.push_back({prefix, status, count});
}
// Arms the next checkpoint GET that has bytes to serve, whatever its room; `then` replaces that
// room's checkpoint.
void FakeSync::cut_checkpoint_after(std::size_t bytes, std::optional<Checkpoint> then) {
  std::lock_guard lock(state_->mutex);
  state_->cut_after = bytes;
  state_->after_cut = std::move(then);
}
void FakeSync::misplace_next_range(std::uint64_t offset) {
  std::lock_guard lock(state_->mutex);
  state_->misplace = offset;
}
void FakeSync::set_health_status(int status) {
  std::lock_guard lock(state_->mutex);
  state_->health = status;
}

}  // namespace tessarin::test
