#include "engine/previews/coordinator_link.hpp"

#include <boost/asio/this_coro.hpp>

#include <map>

#include "base/log/log.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/strand.hpp"
#include "base/runtime/task.hpp"
#include "engine/previews/coordinator_url.hpp"

namespace tessarin::engine::previews {

namespace {

constexpr std::string_view log_target = "tessarin_preview::signaling";

// Hands what the socket reads to the exchange loop: one read in flight at
// a time, started again by the loop once it took the message.
class Inbox final : public rpc::ws::SocketEvents {
public:
  using Item = Result<std::optional<rpc::ws::Message>>;
  Inbox() : channel_(rt::unbounded_channel<Item>()) {}
  void on_read(Result<std::optional<rpc::ws::MessageView>> message) override {
    if (!message) (void)channel_.sender.try_send(std::unexpected(std::move(message.error())));
    else if (!*message) (void)channel_.sender.try_send(std::optional<rpc::ws::Message>{});
    else (void)channel_.sender.try_send(std::optional<rpc::ws::Message>{rpc::ws::Message{(*message)->text, std::string((*message)->data)}});
  }
  void on_written(Result<void> outcome) override { (void)written_.sender.try_send(std::move(outcome)); }
  rt::Receiver<Item>& received() { return channel_.receiver; }
  rt::Receiver<Result<void>>& written() { return written_.receiver; }

private:
  rt::Channel<Item> channel_;
  rt::Channel<Result<void>> written_ = rt::unbounded_channel<Result<void>>();
};

// The signal queue as a select source that stays quiet once closed.
struct QueueSource {
  const rt::Receiver<QueuedSignal>& queue;
  const bool& closed;
  const rt::Notify& never;
  bool ready_now() const { return !closed && queue.ready_now(); }
  rt::Awaitable<void> wait_ready() const { return closed ? never.wait_ready() : queue.wait_ready(); }
};

// The finished-task channel as a source that is quiet while no task runs.
struct NegotiationSource {
  const rt::Receiver<std::uint64_t>& done;
  bool ready_now() const { return done.ready_now(); }
  rt::Awaitable<void> wait_ready() const { return done.wait_ready(); }
};

// Aborts the negotiation tasks still running when the exchange ends.
struct Negotiations {
  std::map<std::uint64_t, rt::AbortHandle> running;
  std::uint64_t next = 0;
  ~Negotiations() {
    for (auto& [id, task] : running) task.abort();
  }
};

// The token source's credential changes as a select source; quiet without
// a token source.
struct CredentialsSource {
  const std::optional<rt::WatchReceiver<std::uint64_t>>& watch;
  const rt::Notify& never;
  bool ready_now() const { return watch && watch->ready_now() && !watch->is_closed(); }
  rt::Awaitable<void> wait_ready() const { return watch && !watch->is_closed() ? watch->wait_ready() : never.wait_ready(); }
};

}  // namespace

std::string coordinator_org(const CoordinatorSettings& settings) {
  return settings.current_org ? settings.current_org() : settings.org_id;
}

rt::Awaitable<Error> exchange_with_coordinator(rpc::ws::Socket& socket, CoordinatorLink& link) {
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  const rt::Strand strand = rt::strand_of(ex);
  const rt::Clock& clock = link.clock.get();
  auto inbox = std::make_shared<Inbox>();
  // Every way out shuts the socket (no close frame) so that the read in
  // flight ends and the inbox is let go.
  struct Shut {
    rpc::ws::Socket& socket;
    ~Shut() { socket.shut(); }
  } shut{socket};

  std::string outgoing;
  auto send = [&](std::string text) -> rt::Awaitable<Result<void>> {
    outgoing = std::move(text);
    socket.start_write(strand, outgoing, true, inbox);
    auto outcome = co_await inbox->written().recv();
    if (!outcome) co_return fail("preview coordinator closed");
    co_return std::move(*outcome);
  };

  auto changes = link.catalog->subscribe();
  // The organisation this connection serves: the link follows the user.
  const std::string org = coordinator_org(link.settings);
  std::optional<rt::WatchReceiver<std::uint64_t>> credentials;
  if (link.settings.current_org && link.settings.token_source) credentials = link.settings.token_source->subscribe();
  std::vector<PreviewService> last_sent = link.catalog->local_services();
  if (auto sent = co_await send(catalog_message(last_sent)); !sent) co_return std::move(sent.error());
  rt::Instant next_tick = clock.now();
  rt::Instant last_seen = clock.now();
  Negotiations negotiations;
  auto done = rt::unbounded_channel<std::uint64_t>();
  rt::Notify never;
  bool queue_closed = false;
  socket.start_read(strand, inbox);

  rt::Select select;
  for (;;) {
    const rt::DeadlineSource tick{clock, next_tick, never};
    const QueueSource queue{link.signals, queue_closed, never};
    const NegotiationSource finished{done.receiver};
    const CredentialsSource signed_in{credentials, never};
    const std::size_t which = co_await select.ready(tick, changes, queue, finished, inbox->received(), signed_in);
    if (which == 5) {
      (void)credentials->get();
      if (coordinator_org(link.settings) != org) co_return Error("the signed-in organisation changed");
      continue;
    }
    if (which == 0) {
      next_tick += coordinator_ping_interval;
      if (clock.now() - last_seen >= coordinator_lease) co_return Error("preview coordinator lease expired");
      if (auto sent = co_await send("ping"); !sent) co_return std::move(sent.error());
    } else if (which == 1) {
      (void)changes.get();
      auto local = link.catalog->local_services();
      if (local == last_sent) continue;
      last_sent = std::move(local);
      if (auto sent = co_await send(catalog_message(last_sent)); !sent) co_return std::move(sent.error());
    } else if (which == 2) {
      auto item = link.signals.try_recv();
      if (!item) {
        queue_closed = link.signals.is_closed();
        continue;
      }
      if (auto sent = co_await send(signal_message(*item)); !sent) co_return std::move(sent.error());
    } else if (which == 3) {
      if (auto id = done.receiver.try_recv()) negotiations.running.erase(*id);
    } else {
      auto item = inbox->received().try_recv();
      if (!item) continue;
      last_seen = clock.now();
      if (!*item) co_return std::move(item->error());
      if (!**item) co_return Error("preview coordinator closed");
      rpc::ws::Message message = std::move(***item);
      socket.start_read(strand, inbox);
      if (!message.text) co_return Error("application traffic is not allowed on preview signaling");
      if (message.data == "pong") continue;
      if (message.data.size() > max_coordinator_message) co_return Error("oversized preview coordinator message");
      auto parsed = parse_incoming(message.data);
      if (!parsed) co_return std::move(parsed.error());
      if (auto* catalog = std::get_if<PeerCatalogMessage>(&*parsed)) {
        auto applied = link.catalog->apply_peer_catalog(catalog->device, std::move(catalog->services));
        if (!applied) co_return std::move(applied.error());
      } else if (auto* gone = std::get_if<PeerGoneMessage>(&*parsed)) {
        link.catalog->remove_peer(gone->device);
        co_await link.peers->forget_device(gone->device);
      } else if (auto* signal = std::get_if<PeerSignalMessage>(&*parsed)) {
        if (negotiations.running.size() >= max_negotiations)
          co_return Error("too many concurrent preview negotiations");
        const std::uint64_t id = negotiations.next++;
        auto task = rt::spawn(ex, [peers = link.peers, from = std::move(signal->from), sig = std::move(signal->signal),
                                   tx = done.sender, id]() mutable -> rt::Awaitable<void> {
          // Reported as finished however the body ends.
          struct Report {
            rt::Sender<std::uint64_t>& tx;
            std::uint64_t id;
            ~Report() { (void)tx.try_send(id); }
          } report{tx, id};
          co_await peers->handle_signal(std::move(from), std::move(sig));
        });
        negotiations.running.emplace(id, task.abort_handle());
      }
    }
  }
}

rt::Awaitable<Error> run_coordinator_connection(CoordinatorLink& link) {
  // Subscribed before the organisation is read, so that a sign-in right
  // after the read still wakes the wait below.
  auto watch = link.settings.token_source->subscribe();
  auto org = coordinator_org(link.settings);
  if (org.empty()) {
    // Nobody with an organisation is signed in: wait for the next sign-in
    // (or switch) rather than dial.
    while (coordinator_org(link.settings).empty())
      if (!co_await watch.next()) co_return Error("the sign-in is gone");
    co_return Error("signed in to an organisation");
  }
  auto token = co_await link.settings.token_source->access_token();
  if (!token) co_return Error(token.error().text());
  auto url = coordinator_url(link.settings.base_url, org, link.catalog->device_id());
  if (!url) co_return std::move(url.error());
  auto socket = co_await rt::with_timeout(link.clock.get(), coordinator_connect_timeout,
                                          link.dial(std::move(*url), std::move(*token)));
  if (!socket) co_return std::move(socket.error());
  Error ended = co_await exchange_with_coordinator(**socket, link);
  co_return ended;
}

rt::Awaitable<void> run_preview_signaling(CoordinatorLink link) {
  for (;;) {
    auto ended = co_await rt::with_cancel(link.shutdown, run_coordinator_connection(link));
    if (link.shutdown.is_cancelled()) break;
    if (!ended) break;
    LOG_DEBUG(log_target, "preview coordinator disconnected", {"error", ended->message()});
    link.catalog->clear_peers();
    co_await link.peers->close_all();
    while (link.signals.try_recv()) {
    }
    auto paused = co_await rt::with_cancel(link.shutdown, rt::sleep(link.clock.get(), coordinator_reconnect_pause));
    if (!paused) break;
  }
  link.catalog->clear_peers();
  co_await link.peers->close_all();
}

CoordinatorDial real_coordinator_dial(const rt::Clock& clock) {
  return [&clock](std::string url, std::string token) -> rt::Awaitable<Result<std::unique_ptr<rpc::ws::Socket>>> {
    rpc::ws::DialOptions options{.clock = clock};
    options.headers.emplace_back("authorization", "Bearer " + token);
    auto socket = co_await rpc::ws::dial(std::move(url), std::move(options));
    if (!socket) co_return fail(socket.error().text);
    co_return std::move(*socket);
  };
}

}  // namespace tessarin::engine::previews
