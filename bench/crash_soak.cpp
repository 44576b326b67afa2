// The crash soak: the real engine program with the mock agent, many chats,
// messages sent with QueueMessage and Mutate calls (createChat,
// setChatConfig, renameChat), killed with SIGKILL at a random moment again
// and again. After every restart, once the engine has settled, it checks
// what the engine acknowledged before the kill:
//   - every acknowledged message is answered (a complete reply quotes it:
//     the mock agent opens each reply by quoting its prompt), still queued,
//     or shown failed in the transcript (an error part on it or on a reply
//     to it; the note recovery puts on a reply it cuts and then runs again
//     is no failure); any other is "unanswered";
//   - every acknowledged Mutate is present (a created chat exists with its
//     config, the last config set and the last rename hold; a later call
//     the kill cut short may have landed too);
//   - no message ran twice (one user entry, at most one complete reply);
//   - every SQLite file of the data folder (docs.sqlite3, which also holds
//     the registry) passes PRAGMA integrity_check, after each kill;
//   - every message acknowledged into a chat no client watches (the soak
//     opens those chats only once the engine has been quiet a while) has
//     run by itself by then ("unwatched_waiting" counts those that had not);
//   - every automation run started by hand (RunAutomation) and
//     acknowledged ends up in one chat that holds its prompt once: none is
//     ended for a restart or never started ("lost_runs"), none has two chats
//     ("doubled_runs"), none has a chat without its prompt
//     ("empty_run_chats");
//   - every automation run killed the moment its chat's reply to the
//     prompt was complete (the soak watches the chat and kills then) has
//     settled by the next check, not left open nor failed
//     ("stuck_after_reply");
//   - every occurrence of an automation scheduled each five minutes, whose
//     preflight script takes a while (so that kills fall inside it), has its
//     run or its skipped record once it is well past ("lost_occurrences");
//   - the engine is signed in to the product (fakes of the sign-in and of
//     sync on loopback, serving two organisations) and now and then
//     switches its workspace with SelectOrg to the second organisation,
//     makes and changes chats there and switches back, the kill falling
//     anywhere in it: a restart comes up in the organisation of the last
//     answered switch ("wrong_org"); every chat acknowledged in the second
//     organisation is there with its config and title (its losses count in
//     lost_mutations); no chat made in one organisation is ever listed in
//     the other ("crossed_chats"). A switch stops the turns it finds
//     running, as a Stop does: a message acknowledged before a switch needs
//     only to stand in its chat, answered or not.
// The engine has settled when every message is accounted for and every
// queue is empty, or when it stays silent (no watch item) for a while with
// every stream opened; never after a fixed sleep. Findings go to standard
// error as they come; the figures are printed last as one JSON line.
//
//   crash_soak [--kills=100] [--chats=8] [--seed=N] [--keep] [ENGINE_PROGRAM]
//
// --kills sets the number of kills (a shorter run with fewer); --keep keeps
// the data folder and the output of each run of the engine for a look
// afterwards. "spent_sign_ins" counts the starts for which the soak signed
// the engine in again: a kill between the sign-in's rotation of the refresh
// token and the engine's save of the new one leaves a spent token, which no
// engine can refresh (a figure, not a finding).
//
// Run it in a network namespace with only loopback:
//   scripts/isolate build/release/bin/crash_soak
// The program defaults to tessarin-engine beside it; it runs with a
// temporary HOME and data folder and an ephemeral port. Targets: every
// count but kills, acked_messages, acked_mutations, reply_kills,
// acked_switches and spent_sign_ins at 0, with at least 100 kills.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "soak_support.hpp"
#include "engine/auth/session_file.hpp"
#include "support/cloud_front.hpp"
#include "support/fake_sign_in.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/rpc_client.hpp"
#include "support/split_proxy.hpp"
#include "support/sqlite_integrity.hpp"
#include "support/transcript.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
using tessarin::bench::json_text;
using tessarin::bench::member_text;
using tessarin::bench::require_loopback_only;
using tessarin::test::Transcript;
namespace json = tessarin::json;

// How long the engine may stay silent, every stream open, before the soak
// takes it as idle; and how long a settle may take at most. The mock agent
// sends an event every few milliseconds while a turn runs; the longest wait
// of the engine's own between two turns of a chat (an old runtime's end) is
// 5 s.
constexpr auto quiet_spell = 8s;
constexpr auto settle_limit = 60s;
// The kill falls at a random moment this long after the load begins: while
// calls are answered and while the turns they started run.
constexpr int kill_window_ms = 700;
// The id of the error part recovery adds to a reply it cuts before it runs
// the message again: a promise of a new run, not a failure shown.
constexpr std::string_view recovery_note_part = "e-recovered";

// ---- what the engine acknowledged ----

struct Message {
  std::string chat;
  std::string id;
  std::string text;
  bool counted_unanswered = false;
  bool counted_duplicate = false;
  // Acknowledged before a workspace switch, which stops a turn it finds
  // running: it may stay unanswered, but never leaves its chat.
  bool before_switch = false;
};

// A chat setting the soak expects: the value of the last acknowledged call
// that set it (its mutation number), and the values of calls sent after it
// that the kill cut short, which may have landed as well.
struct Expected {
  std::string value;
  std::uint64_t mutation = 0;
  std::set<std::string> maybe;

  void acked(std::string v, std::uint64_t number) {
    value = std::move(v);
    mutation = number;
    maybe.clear();
  }
  bool holds(const std::string& seen) const { return seen == value || maybe.contains(seen); }
};

struct ChatExpect {
  std::uint64_t created = 0;  // the createChat's mutation number
  Expected config;            // "<model> <sandbox>"
  // Members of the chat's row set by a call ("title", "archived"), as JSON
  // text, with the call's op.
  std::map<std::string, std::pair<std::string, Expected>> members;
  bool gone = false;  // counted lost; no further calls go to it
};

struct Figures {
  long kills = 0;
  long acked_messages = 0;
  long acked_mutations = 0;
  long unanswered = 0;
  long lost_mutations = 0;
  long duplicates = 0;
  long integrity_failures = 0;
  long acked_unwatched = 0;
  long unwatched_waiting = 0;
  long acked_runs = 0;
  long runs_over = 0;  // runs judged, acknowledged or not
  long lost_runs = 0;
  long doubled_runs = 0;
  long empty_run_chats = 0;
  long occurrences = 0;
  long lost_occurrences = 0;
  long reply_kills = 0;  // runs killed at their reply
  long stuck_after_reply = 0;
  long acked_switches = 0;
  long wrong_org = 0;
  long crossed_chats = 0;
  long spent_sign_ins = 0;
};

// The two organisations of the signed-in account, and the prefixes of the
// chats the soak makes in each.
constexpr std::string_view first_org = "org_main";
constexpr std::string_view second_org = "org_two";
constexpr std::string_view second_org_chat_prefix = "soak-t";
bool first_org_chat(std::string_view id) {
  return id.starts_with("soak-m") || id.starts_with("soak-u") || id.starts_with("soak-c");
}

// The product's cloud on loopback: the sign-in provider and the edge's
// organisations, and the sync service for every other path.
struct Cloud {
  tessarin::test::FakeSignInService sign_in;
  tessarin::test::FakeSync sync;
  tessarin::test::CloudFront front{{
      {.prefix = "/user_management/", .port = tessarin::test::port_of(sign_in.api_base())},
      {.prefix = "/v1/organizations", .port = tessarin::test::port_of(sign_in.api_base()), .put_before = "/edge"},
      {.prefix = "/", .port = tessarin::test::port_of(sync.base())},
  }};

  Cloud() {
    sign_in.add_org({"ws_main", std::string(first_org), "Main"});
    sign_in.add_org({"ws_two", std::string(second_org), "Second"});
    // No refresh falls due during the soak; the start's and the switch's
    // are the ones a kill may cut.
    sign_in.expires_in = 24 * 3600;
  }
};

// An automation run acknowledged by RunAutomation, known by the source
// text that names it (its chat's title ends with it).
struct AckedRun {
  std::string id;
  std::string source;
  bool judged = false;
};

// How a message stands in its chat's transcript. The mock agent quotes the
// prompt at the head of its reply, so a reply names the message it answers
// wherever it stands.
enum class Standing : std::uint8_t {
  Answered,  // a complete reply quotes it
  Failed,    // a reply to it, or its user entry, shows a failure
  Open,      // its user entry stands, nothing answered it
  Absent,    // no user entry holds it
};

struct Reading {
  Standing standing = Standing::Absent;
  bool streaming = false;  // a reply to it is still streaming
  bool twice = false;      // two user entries, or two complete replies
  std::string why;
};

bool has_failure_part(const json::Value& entry) {
  const auto* parts = entry.find("parts");
  if (!parts || !parts->is_array()) return false;
  for (const auto& part : parts->as_array())
    if (member_text(part, "kind") == "error" && member_text(part, "id") != recovery_note_part) return true;
  return false;
}

std::string quote_of(const std::string& text) { return "> " + text + "\n"; }

// The replies to a message: assistant entries that quote it, and those
// (cut before the quote arrived, or closed without one) that follow its
// user entry up to the next user entry.
Reading read_message(const Transcript& t, const std::string& text) {
  Reading r;
  const auto quote = quote_of(text);
  std::size_t users = 0;
  std::size_t replies = 0;
  std::size_t complete = 0;
  bool failed = false;
  bool after_own = false;
  for (const auto& id : t.order) {
    const auto& entry = t.entries.at(id);
    const auto role = member_text(entry, "role");
    if (role == "user") {
      after_own = Transcript::text_of(entry) == text;
      if (after_own) {
        ++users;
        failed = failed || has_failure_part(entry);
      }
      continue;
    }
    const auto body = Transcript::text_of(entry);
    const bool quotes = body.starts_with(quote);
    // A reply quoting another message answers that one.
    if (!quotes && (!after_own || body.starts_with("> "))) continue;
    ++replies;
    const auto status = Transcript::status(entry);
    if (status == "streaming") r.streaming = true;
    if (status == "complete" && quotes) ++complete;
    if (has_failure_part(entry)) failed = true;
  }
  r.twice = users > 1 || complete > 1;
  if (users == 0) {
    r.why = "no user entry holds it";
  } else if (complete > 0) {
    r.standing = Standing::Answered;
  } else if (failed) {
    r.standing = Standing::Failed;
  } else {
    r.standing = Standing::Open;
    r.why = replies == 0 ? "no reply follows its user entry" : "every reply to it was cut, none shows a failure";
  }
  return r;
}

// The transcript in short, one entry a line, for a finding.
std::string outline(const Transcript& t) {
  std::string out;
  for (const auto& id : t.order) {
    const auto& entry = t.entries.at(id);
    const auto text = Transcript::text_of(entry);
    out += "    " + member_text(entry, "role") + " " + Transcript::status(entry) + " " + id + " \"" +
           text.substr(0, std::min(text.find('\n'), std::size_t{40})) + "\"";
    if (const auto* parts = entry.find("parts"); parts && parts->is_array())
      for (const auto& part : parts->as_array())
        if (member_text(part, "kind") == "error") out += " [error " + member_text(part, "id") + "]";
    out += "\n";
  }
  return out;
}

// Sends SIGKILL to one process at a moment that may be moved earlier
// while it waits; from a thread of its own.
class Killer {
public:
  Killer(pid_t pid, Clock::time_point when) : when_(when), thread_([this, pid] { run(pid); }) {}
  Killer(const Killer&) = delete;
  Killer& operator=(const Killer&) = delete;
  ~Killer() { join(); }

  void at(Clock::time_point when) {
    {
      std::lock_guard lock(mu_);
      when_ = std::min(when_, when);
    }
    moved_.notify_one();
  }
  // Waits for the kill; tells whether the signal was sent.
  bool join() {
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

private:
  void run(pid_t pid) {
    std::unique_lock lock(mu_);
    while (Clock::now() < when_) moved_.wait_until(lock, when_);
    sent_ = ::kill(pid, SIGKILL) == 0;
  }

  std::mutex mu_;
  std::condition_variable moved_;
  Clock::time_point when_;
  bool sent_ = false;
  std::thread thread_;
};

// ---- the soak ----

class Soak {
public:
  // `keep_output`: each run's output stays as engine.<round>.out.
  Soak(std::filesystem::path program, std::filesystem::path folder, std::uint64_t seed, long chats, bool keep_output)
      : program_(std::move(program)), folder_(std::move(folder)), rng_(seed), keep_output_(keep_output) {
    for (long i = 0; i < chats; ++i) message_chats_.push_back("soak-m" + std::to_string(i));
    for (long i = 0; i < 2; ++i) unwatched_chats_.push_back("soak-u" + std::to_string(i));
  }

  // The message chats, made and saved by a clean stop before the first kill.
  void set_up() {
    keep_signed_in();
    Engine engine(program_, folder_, environment());
    auto client = connect(engine);
    device_ = tessarin::bench::slurp(engine.data() / "device-id");
    for (const auto& chat : message_chats_)
      if (!create_chat(*client, chat)) die("createChat " + chat + " was refused before any kill");
    for (const auto& chat : unwatched_chats_)
      if (!create_chat(*client, chat)) die("createChat " + chat + " was refused before any kill");
    require_quoting_replies(*client);
    set_up_automations(*client);
    stop(engine, *client);
  }

  // One round: start, settle and check, load, kill at a random moment.
  void round() {
    set_output_aside();
    keep_signed_in();
    Engine engine(program_, folder_, environment());
    auto client = connect(engine);
    come_back_to_first_org(*client);
    check(*client);
    load(engine, *client);
    check_files(engine);
  }

  // The last check of both organisations, then a clean stop.
  void finish() {
    set_output_aside();
    keep_signed_in();
    Engine engine(program_, folder_, environment());
    auto client = connect(engine);
    come_back_to_first_org(*client);
    check(*client);
    if (!second_chats_.empty()) {
      if (!select_org(*client, second_org)) die("the last switch to the second organisation was refused");
      check_second_org(*client);
      if (!select_org(*client, first_org)) die("the last switch back to the first organisation was refused");
    }
    stop(engine, *client);
  }

  const Figures& figures() const { return figures_; }
  // Messages left in a queue at the last check.
  std::size_t still_queued() const { return still_queued_; }
  // Runs not over at the last check.
  std::size_t runs_open() const { return runs_open_; }

private:
  std::map<std::string, std::string> environment() const {
    // Turns long enough for a kill to land in one; replies that name their
    // message; the product's cloud on loopback.
    return {{"TESSARIN_MOCK_DELAY_MS", "15"},
            {"TESSARIN_MOCK_ECHO", "1"},
            {"TESSARIN_WORKOS_API_BASE", cloud_.front.base()},
            {"TESSARIN_WORKOS_CLIENT_ID", cloud_.sign_in.client_id},
            {"TESSARIN_EDGE_URL", cloud_.front.base()},
            {"TESSARIN_CALLBACK_PORT", "0"}};
  }

  // ---- the organisations ----

  std::filesystem::path data_folder() const { return folder_ / "home" / ".tessarin"; }

  // Before each start: the first one finds the account signed in to the
  // first organisation by an earlier run. A kill that fell between the
  // sign-in's rotation of the refresh token and the engine's save of the
  // new one left a spent token: the soak signs in again to the organisation
  // the engine saved.
  void keep_signed_in() {
    const auto file = data_folder() / tessarin::engine::auth::session_file_name;
    std::optional<std::string> org = std::string(first_org);
    if (std::filesystem::exists(file)) {
      const auto stored = json::parse(tessarin::bench::slurp(file));
      if (!stored) die("session.json does not parse");
      if (cloud_.sign_in.refresh_token_live(member_text(*stored, "refreshToken"))) return;
      org = member_text(*stored, "orgId");
      if (org->empty()) org.reset();
      ++figures_.spent_sign_ins;
      std::fprintf(stderr, "round %ld: the refresh token was spent; signed in again to %s\n", round_,
                   org.value_or("no organisation").c_str());
    }
    std::filesystem::create_directories(data_folder());
    const tessarin::engine::auth::StoredSession session{
        cloud_.sign_in.issue_refresh_token(org),
        tessarin::engine::auth::AuthUser{cloud_.sign_in.user_id, cloud_.sign_in.email, cloud_.sign_in.name}, org};
    if (!tessarin::engine::auth::write_session_file(data_folder(), session)) die("cannot write session.json");
  }

  // The organisation the engine came up in, from its first sign-in state.
  std::string org_at_start(tessarin::test::RpcClient& client) {
    const auto stream = id_++;
    client.send(stream, "AuthStatus", "null");
    const auto state = client.next_item(stream);
    if (member_text(state, "state") != "signedIn") die("the engine is not signed in: " + json::write(state));
    return member_text(state, "orgId");
  }

  // At a start: in the organisation of the last answered switch (or of the
  // one a kill cut); back in the first one, the second checked, before the
  // checks of the first.
  void come_back_to_first_org(tessarin::test::RpcClient& client) {
    const auto org = org_at_start(client);
    if (!org_may_be_.contains(org)) {
      ++figures_.wrong_org;
      std::fprintf(stderr, "round %ld: the engine came up in %s, the last answered switch named %s\n", round_,
                   org.c_str(), org_.c_str());
    }
    org_ = org;
    org_may_be_ = {org};
    if (org == first_org) return;
    check_second_org(client);
    if (!select_org(client, first_org)) die("the switch back to the first organisation was refused at a start");
  }

  // SelectOrg; true once answered in `org`. Until then the engine may be in
  // either organisation.
  bool select_org(tessarin::test::RpcClient& client, std::string_view org) {
    org_may_be_ = {org_, std::string(org)};
    for (auto& m : messages_) m.before_switch = true;
    const auto reply = client.call(id_++, "SelectOrg", R"({"organizationId":)" + json_text(org) + "}");
    const auto answer = json::parse(reply);
    if (!answer || member_text(*answer, "orgId") != org) {
      if (reply != "no answer") org_may_be_ = {org_};
      note_refusal("SelectOrg " + std::string(org), reply);
      return false;
    }
    ++figures_.acked_switches;
    org_ = std::string(org);
    org_may_be_ = {org_};
    return true;
  }

  // In the second organisation: its acknowledged chats as they were left,
  // and none of the first's.
  void check_second_org(tessarin::test::RpcClient& client) {
    const auto stream = id_++;
    client.send(stream, "WatchChats", "null");
    auto rows = client.next_item(stream);
    if (!rows.is_array()) die("WatchChats sent no list");
    std::map<std::string, json::Value> present;
    for (const auto& row : rows.as_array()) present[member_text(row, "id")] = row;
    check_mutations(second_chats_, present);
    for (const auto& [id, row] : present)
      if (first_org_chat(id)) cross(id, second_org);
  }

  void cross(const std::string& chat, std::string_view listed_in) {
    if (!crossed_.insert(chat + " " + std::string(listed_in)).second) return;
    ++figures_.crossed_chats;
    std::fprintf(stderr, "round %ld: chat %s is listed in %s\n", round_, chat.c_str(), std::string(listed_in).c_str());
  }

  // A switch to the second organisation, a chat made there at once and
  // others changed, and the switch back, the kill falling anywhere in it.
  // Tells whether the engine is back in the first organisation.
  bool switch_away_and_back(tessarin::test::RpcClient& client, Killer& killer) {
    if (between(0, 2) == 0) killer.at(Clock::now() + std::chrono::milliseconds(between(0, 40)));
    if (!select_org(client, second_org)) return org_ == first_org;
    // The first write after the answer, the kill often right after it.
    const auto made =
        create_chat(client, std::string(second_org_chat_prefix) + std::to_string(++second_created_), second_chats_);
    if (made && between(0, 2) == 0) killer.at(Clock::now() + std::chrono::milliseconds(between(0, 2)));
    for (int i = between(0, 2); i > 0 && !client.failed(); --i) {
      std::vector<std::string> live;
      for (const auto& [chat, expect] : second_chats_)
        if (!expect.gone) live.push_back(chat);
      if (live.empty()) break;
      const auto chat = pick(live);
      if (between(0, 1) == 0)
        set_config(client, chat, second_chats_);
      else
        set_member(client, chat, "renameChat", "title", json_text("soak title " + std::to_string(mutations_ + 1)),
                   second_chats_);
    }
    if (client.failed()) return false;
    return select_org(client, first_org);
  }

  // A clean stop (the engine saves everything), then the files' check.
  void stop(Engine& engine, tessarin::test::RpcClient& client) {
    client.send(id_++, "StopEngine", "null");
    if (!engine.process.wait_for(60s)) die("the engine did not stop");
    check_files(engine);
  }

  void set_output_aside() {
    if (!keep_output_) return;
    std::error_code ignored;
    std::filesystem::rename(folder_ / "engine.out", folder_ / ("engine." + std::to_string(round_) + ".out"), ignored);
  }

  // The soak tells replies apart by the quote: an engine whose mock agent
  // does not quote (built before the switch) would make every message look
  // unanswered.
  void require_quoting_replies(tessarin::test::RpcClient& client) {
    const auto& chat = message_chats_.front();
    const auto watch = id_++;
    client.send(watch, "WatchDocMessages", R"({"chatId":)" + json_text(chat) + "}");
    Transcript t;
    t.apply(client.next_item(watch));
    if (!queue_message(client, chat)) die("the first message was refused");
    const auto& text = messages_.back().text;
    for (;;) {
      const auto replies = t.with_role("assistant");
      if (!replies.empty() && Transcript::status(*replies.back()) == "complete") {
        if (!Transcript::text_of(*replies.back()).starts_with(quote_of(text)))
          die("the mock agent's reply does not quote its prompt: the engine lacks TESSARIN_MOCK_ECHO");
        return;
      }
      auto item = client.next_item(watch);
      if (item.is_null()) die("no reply to the first message");
      t.apply(item);
    }
  }

  std::unique_ptr<tessarin::test::RpcClient> connect(Engine& engine) {
    auto client = engine.connect(id_);
    client->on_failure = [](const std::string&) {};  // a kill ends calls; their answers say so
    return client;
  }

  std::string pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
  }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  // ---- calls ----

  // The calls below keep what they expect in `ledger`, the chats of the
  // organisation they go to (the first one's unless given).
  bool create_chat(tessarin::test::RpcClient& client, const std::string& chat) { return create_chat(client, chat, chats_); }
  bool create_chat(tessarin::test::RpcClient& client, const std::string& chat, std::map<std::string, ChatExpect>& ledger) {
    const auto number = ++mutations_;
    const std::string model = between(0, 1) ? "mock-1" : "mock-fable-5";
    const std::string sandbox = between(0, 1) ? "read-only" : "workspace-write";
    auto reply = client.call(id_++, "Mutate",
                             R"({"op":"createChat","chatId":)" + json_text(chat) + R"(,"deviceId":)" + json_text(device_) +
                                 R"(,"cwd":"~","config":{"harness":"mock","model":)" + json_text(model) +
                                 R"(,"sandbox":)" + json_text(sandbox) + "}}");
    if (reply != R"({"ok":true})") {
      note_refusal("createChat " + chat, reply);
      return false;
    }
    ++figures_.acked_mutations;
    auto& expect = ledger[chat];
    expect.created = number;
    expect.config.acked(model + " " + sandbox, number);
    return true;
  }

  bool set_config(tessarin::test::RpcClient& client, const std::string& chat) { return set_config(client, chat, chats_); }
  bool set_config(tessarin::test::RpcClient& client, const std::string& chat, std::map<std::string, ChatExpect>& ledger) {
    const auto number = ++mutations_;
    const std::string model = between(0, 1) ? "mock-1" : "mock-fable-5";
    const std::string sandbox = between(0, 1) ? "read-only" : "workspace-write";
    auto& expect = ledger[chat];
    auto reply = client.call(id_++, "Mutate",
                             R"({"op":"setChatConfig","chatId":)" + json_text(chat) +
                                 R"(,"config":{"harness":"mock","model":)" + json_text(model) + R"(,"sandbox":)" +
                                 json_text(sandbox) + "}}");
    if (reply != R"({"ok":true})") {
      expect.config.maybe.insert(model + " " + sandbox);
      note_refusal("setChatConfig " + chat, reply);
      return false;
    }
    ++figures_.acked_mutations;
    expect.config.acked(model + " " + sandbox, number);
    return true;
  }

  bool rename(tessarin::test::RpcClient& client, const std::string& chat) {
    return set_member(client, chat, "renameChat", "title", json_text("soak title " + std::to_string(mutations_ + 1)));
  }
  bool archive(tessarin::test::RpcClient& client, const std::string& chat) {
    return set_member(client, chat, "setChatArchived", "archived", between(0, 1) ? "true" : "false");
  }

  // A Mutate `op` that sets `key` of the chat's row to `value` (JSON text).
  bool set_member(tessarin::test::RpcClient& client, const std::string& chat, const std::string& op,
                  const std::string& key, const std::string& value) {
    return set_member(client, chat, op, key, value, chats_);
  }
  bool set_member(tessarin::test::RpcClient& client, const std::string& chat, const std::string& op,
                  const std::string& key, const std::string& value, std::map<std::string, ChatExpect>& ledger) {
    const auto number = ++mutations_;
    auto& [member_op, expect] = ledger[chat].members[key];
    member_op = op;
    auto reply = client.call(id_++, "Mutate",
                             R"({"op":)" + json_text(op) + R"(,"chatId":)" + json_text(chat) + "," + json_text(key) +
                                 ":" + value + "}");
    if (reply != R"({"ok":true})") {
      expect.maybe.insert(value);
      note_refusal(op + " " + chat, reply);
      return false;
    }
    ++figures_.acked_mutations;
    expect.acked(value, number);
    return true;
  }

  bool queue_message(tessarin::test::RpcClient& client, const std::string& chat) {
    const bool unwatched = chat.starts_with("soak-u");
    const std::string text = "soak message " + std::to_string(++messages_sent_);
    auto reply = client.call(id_++, "QueueMessage", R"({"chatId":)" + json_text(chat) + R"(,"text":)" + json_text(text) + "}");
    auto answer = json::parse(reply);
    if (!answer || !answer->find("id")) {
      note_refusal("QueueMessage " + chat, reply);
      return false;
    }
    ++figures_.acked_messages;
    if (unwatched) ++figures_.acked_unwatched;
    messages_.push_back(Message{.chat = chat, .id = member_text(*answer, "id"), .text = text});
    return true;
  }

  // ---- automations ----

  // A project in a folder of its own, an automation started by hand and
  // one scheduled every five minutes whose preflight script takes a while.
  void set_up_automations(tessarin::test::RpcClient& client) {
    const auto project = folder_ / "project";
    std::filesystem::create_directories(project);
    auto reply = client.call(id_++, "Mutate",
                             R"({"op":"createSpace","spaceId":"soak-project","deviceId":)" + json_text(device_) +
                                 R"(,"path":)" + json_text(project.string()) + "}");
    if (reply != R"({"ok":true})") die("createSpace answered " + reply);
    const std::string action =
        R"("action":{"harness":"mock","checkout":"local","sandbox":"danger-full-access","prompt":"Soak run"},)"
        R"("delivery":{"notify":"never","autoArchiveNoAction":false})";
    by_hand_ = save_automation(client, R"({"name":"Soak","projectId":"soak-project","triggers":[{"kind":"manual"}],)" +
                                           action + R"(,"policy":{"maxConcurrent":3,"queueDepth":50,"maxRunsPerHour":120}})");
    const std::string preflight =
        R"("preflight":{"kind":"script","command":"sleep 2; echo '{\"run\":false,\"reason\":\"soak\"}' > \"$OUTPUT_FILE\""},)";
    scheduled_ = save_automation(
        client, R"({"name":"Soak every five minutes","projectId":"soak-project","triggers":[{"kind":"schedule","preset":"cron","cron":"*/5 * * * *"}],)" +
                    preflight + action + "}");
    // The first occurrence after the save (every five minutes, the closest
    // spacing an automation may have).
    scheduled_from_ = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) + std::chrono::minutes(1);
    while (std::chrono::duration_cast<std::chrono::minutes>(scheduled_from_.time_since_epoch()).count() % 5 != 0)
      scheduled_from_ += std::chrono::minutes(1);
  }

  std::string save_automation(tessarin::test::RpcClient& client, const std::string& automation) {
    auto reply = client.call(id_++, "SaveAutomation", R"({"confirmFullAccess":true,"automation":)" + automation + "}");
    auto saved = json::parse(reply);
    const auto id = saved ? member_text(*saved, "id") : std::string();
    if (!id.starts_with("aut_")) die("SaveAutomation answered " + reply);
    return id;
  }

  // The run as RunAutomation answered it; none when it was refused.
  std::optional<json::Value> run_automation(tessarin::test::RpcClient& client) {
    const std::string source = "soak run " + std::to_string(++runs_sent_);
    auto reply = client.call(id_++, "RunAutomation", R"({"id":)" + json_text(by_hand_) + R"(,"source":)" + json_text(source) + "}");
    auto answer = json::parse(reply);
    const auto* runs = answer ? answer->find("runs") : nullptr;
    if (!runs || !runs->is_array() || runs->as_array().empty()) {
      note_refusal("RunAutomation", reply);
      return std::nullopt;
    }
    ++figures_.acked_runs;
    acked_runs_.push_back(AckedRun{.id = member_text(runs->as_array().front(), "id"), .source = source});
    return runs->as_array().front();
  }

  // A run that starts at once, its chat watched until the reply to its
  // prompt is complete; the kill follows right then, before or while the
  // run settles. A run that waits queued is only an acknowledged run.
  void run_killed_at_reply(tessarin::test::RpcClient& client, Killer& killer) {
    const auto run = run_automation(client);
    if (!run || member_text(*run, "status") != "running" || member_text(*run, "chatId").empty()) return;
    const auto watch = id_++;
    client.send(watch, "WatchDocMessages", R"({"chatId":)" + json_text(member_text(*run, "chatId")) + "}");
    Transcript t;
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until && !client.failed()) {
      auto got = client.item_within(50ms);
      if (!got || got->first != watch) continue;
      t.apply(got->second);
      const auto replies = t.with_role("assistant");
      if (replies.empty() || Transcript::status(*replies.back()) != "complete") continue;
      killer.at(Clock::now());
      reply_killed_.insert(member_text(*run, "id"));
      ++figures_.reply_kills;
      return;
    }
  }

  // A refusal from a running engine is worth a line; a call cut by the
  // kill is not.
  void note_refusal(const std::string& call, const std::string& reply) {
    if (reply != "no answer") std::fprintf(stderr, "round %ld: %s answered %s\n", round_, call.c_str(), reply.c_str());
  }

  // ---- load and kill ----

  // The kill falls at a random moment of the round: half of the rounds
  // anywhere in the kill window, the others a few milliseconds after a
  // random one of the calls is answered (the moments right after an
  // acknowledgement, where a kept promise is most at risk).
  void load(Engine& engine, tessarin::test::RpcClient& client) {
    // 0 a message, 1 a mutation, 2 an automation run, 3 an unwatched
    // message, 4 an automation run killed at its reply, 5 a workspace
    // switch away and back
    std::vector<int> ops;
    ops.insert(ops.end(), static_cast<std::size_t>(between(2, 8)), 0);
    ops.insert(ops.end(), static_cast<std::size_t>(between(1, 4)), 1);
    ops.insert(ops.end(), static_cast<std::size_t>(between(0, 2)), 2);
    ops.insert(ops.end(), static_cast<std::size_t>(between(0, 2)), 3);
    if (between(0, 3) == 0) ops.push_back(4);
    if (between(0, 2) == 0) ops.push_back(5);
    std::shuffle(ops.begin(), ops.end(), rng_);
    // Messages go to a few chats, so that some wait behind a running turn.
    std::vector<std::string> targets;
    for (int i = between(1, 3); i > 0; --i) targets.push_back(pick(message_chats_));

    Killer killer(engine.process.pid(), Clock::now() + std::chrono::milliseconds(between(0, kill_window_ms)));
    const bool after_answer = between(0, 1) == 1;
    const auto answered_op = static_cast<std::size_t>(between(0, static_cast<int>(ops.size()) - 1));
    for (std::size_t i = 0; i < ops.size() && !client.failed(); ++i) {
      if (ops[i] == 0) {
        queue_message(client, pick(targets));
      } else if (ops[i] == 2) {
        // Often the kill falls inside the call, while the run starts.
        if (between(0, 1) == 1) killer.at(Clock::now() + std::chrono::milliseconds(between(0, 30)));
        run_automation(client);
      } else if (ops[i] == 4) {
        run_killed_at_reply(client, killer);
      } else if (ops[i] == 5) {
        // Left in the second organisation (a refused switch back), the
        // round's other calls would go there: it waits for its kill.
        if (!switch_away_and_back(client, killer)) break;
      } else if (ops[i] == 3) {
        // Often the kill follows at once: before the message's turn has
        // begun, it stands only in the chat's document.
        if (queue_message(client, pick(unwatched_chats_)) && between(0, 1) == 1)
          killer.at(Clock::now() + std::chrono::milliseconds(between(0, 2)));
      } else {
        std::vector<std::string> live;
        for (const auto& [chat, expect] : chats_)
          if (!expect.gone && chat.starts_with("soak-c")) live.push_back(chat);
        const int kind = live.empty() ? 0 : between(0, 4);
        if (kind == 0) create_chat(client, "soak-c" + std::to_string(++created_));
        else if (kind == 1 || kind == 2) set_config(client, pick(live));
        else if (kind == 3) rename(client, pick(live));
        else archive(client, pick(live));
      }
      if (after_answer && i == answered_op) killer.at(Clock::now() + std::chrono::milliseconds(between(0, 15)));
      std::this_thread::sleep_for(std::chrono::milliseconds(between(0, 25)));
    }
    const bool sent = killer.join();
    const int status = engine.process.wait();
    if (sent && status == 128 + SIGKILL) {
      ++figures_.kills;
    } else {
      std::fprintf(stderr, "round %ld: the engine ended by itself (status %d) before the kill\n%s\n", round_, status,
                   tessarin::bench::slurp(engine.dir / "engine.out").c_str());
    }
    ++round_;
  }

  void check_files(const Engine& engine) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(engine.data(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".sqlite3") continue;
      const auto verdict = tessarin::test::integrity_check(it->path());
      if (verdict == "ok") continue;
      ++figures_.integrity_failures;
      std::fprintf(stderr, "round %ld: %s fails its integrity check: %s\n", round_, it->path().c_str(),
                   verdict.c_str());
    }
  }

  // ---- settle and check ----

  struct Watched {
    std::map<std::uint64_t, std::string> doc_streams, queue_streams;
    std::map<std::string, Transcript> transcripts;
    std::map<std::string, std::set<std::string>> queues;
    std::set<std::uint64_t> opened;  // streams that sent their first item
    bool watches(const std::string& chat) const { return queues.contains(chat); }
  };

  void check(tessarin::test::RpcClient& client) {
    const auto chats_stream = id_++;
    client.send(chats_stream, "WatchChats", "null");
    auto rows = client.next_item(chats_stream);
    if (!rows.is_array()) die("WatchChats sent no list");
    std::map<std::string, json::Value> present;
    for (const auto& row : rows.as_array()) present[member_text(row, "id")] = row;
    for (const auto& [id, row] : present)
      if (id.starts_with(second_org_chat_prefix)) cross(id, first_org);

    Watched w;
    for (const auto& chat : message_chats_) {
      if (!present.contains(chat)) continue;
      const auto doc = id_++;
      client.send(doc, "WatchDocMessages", R"({"chatId":)" + json_text(chat) + "}");
      w.doc_streams[doc] = chat;
      const auto queue = id_++;
      client.send(queue, "WatchQueue", R"({"chatId":)" + json_text(chat) + "}");
      w.queue_streams[queue] = chat;
      w.queues[chat];
    }
    settle(client, w, chats_stream, present);
    check_mutations(chats_, present);
    check_messages(w);
    check_unwatched(client);
    check_runs(client, present);
    check_occurrences(client);
  }

  // The unwatched chats are opened only once the sessions have been quiet
  // for a while with none of them working: what had not run by itself by
  // then was waiting for a window.
  void check_unwatched(tessarin::test::RpcClient& client) {
    const auto sessions = id_++;
    client.send(sessions, "WatchSessions", "null");
    const auto begin = Clock::now();
    auto last = begin;
    bool working = true;
    while (Clock::now() - begin < settle_limit) {
      auto got = client.item_within(100ms);
      if (client.failed()) die("the connection to the engine failed while it settled");
      if (got && got->first == sessions && got->second.is_array()) {
        last = Clock::now();
        working = false;
        for (const auto& row : got->second.as_array())
          if (std::find(unwatched_chats_.begin(), unwatched_chats_.end(), member_text(row, "chatId")) !=
                  unwatched_chats_.end() &&
              member_text(row, "status") == "working")
            working = true;
      }
      if (!working && Clock::now() - last >= 3s) break;
    }
    for (const auto& chat : unwatched_chats_) {
      const auto doc = id_++;
      client.send(doc, "WatchDocMessages", R"({"chatId":)" + json_text(chat) + "}");
      Transcript t;
      t.apply(client.next_item(doc));
      for (auto& m : messages_) {
        if (m.chat != chat || m.counted_unanswered) continue;
        const auto r = read_message(t, m.text);
        if (r.twice && !m.counted_duplicate) {
          m.counted_duplicate = true;
          ++figures_.duplicates;
          std::fprintf(stderr, "round %ld: %s in %s ran twice\n%s", round_, m.text.c_str(), chat.c_str(), outline(t).c_str());
        }
        if (r.standing == Standing::Answered || r.standing == Standing::Failed) {
          m.counted_unanswered = true;  // judged: nothing more to look for
          continue;
        }
        if (r.streaming) continue;  // it runs now
        if (m.before_switch && r.standing == Standing::Open) continue;  // a switch stopped its turn
        m.counted_unanswered = true;
        ++figures_.unwatched_waiting;
        std::fprintf(stderr, "round %ld: %s in %s had not run while nobody watched: %s\n%s", round_, m.text.c_str(),
                     chat.c_str(), r.why.c_str(), outline(t).c_str());
      }
    }
  }

  // Each run once it is over, acknowledged or cut by the kill while it
  // started: one chat titled for it, holding its prompt once; an
  // acknowledged one is never gone, nor ended for a restart.
  void check_runs(tessarin::test::RpcClient& client, const std::map<std::string, json::Value>& present) {
    auto listed = json::parse(client.call(id_++, "ListAutomationRuns", R"({"id":)" + json_text(by_hand_) + R"(,"limit":500})"));
    const auto* runs = listed ? listed->find("runs") : nullptr;
    if (!runs || !runs->is_array()) die("ListAutomationRuns sent no runs");
    std::set<std::string> listed_ids;
    runs_open_ = 0;
    for (const auto& r : runs->as_array()) {
      const auto id = member_text(r, "id");
      listed_ids.insert(id);
      const auto status = member_text(r, "status");
      // Killed at its reply, the run has settled by the first check after.
      if (reply_killed_.contains(id) && judged_reply_kills_.insert(id).second &&
          (status == "queued" || status == "running" || status == "awaitingInput" || status == "failed")) {
        ++figures_.stuck_after_reply;
        std::fprintf(stderr, "round %ld: run %s, killed at its reply, is %s %s\n", round_, id.c_str(), status.c_str(),
                     member_text(r, "error").c_str());
      }
      if (judged_runs_.contains(id)) continue;
      if (status == "queued" || status == "running" || status == "awaitingInput") {
        ++runs_open_;
        continue;
      }
      judged_runs_.insert(id);
      ++figures_.runs_over;
      const auto* trigger = r.find("trigger");
      const auto source = trigger ? member_text(*trigger, "label") : std::string();
      const auto error = member_text(r, "error");
      if (error == "Tessarin restarted during the run" || error == "The run never started") {
        ++figures_.lost_runs;
        std::fprintf(stderr, "round %ld: run %s (%s) ended %s: %s\n", round_, id.c_str(), source.c_str(),
                     status.c_str(), error.c_str());
      }
      std::size_t titled = 0;
      for (const auto& [chat, row] : present)
        if (!source.empty() && member_text(row, "title").ends_with(": " + source)) ++titled;
      if (titled > 1) {
        ++figures_.doubled_runs;
        std::fprintf(stderr, "round %ld: run %s (%s) has %zu chats\n", round_, id.c_str(), source.c_str(), titled);
      }
      const auto chat = member_text(r, "chatId");
      if (chat.empty()) continue;
      const auto doc = id_++;
      client.send(doc, "WatchDocMessages", R"({"chatId":)" + json_text(chat) + "}");
      Transcript t;
      t.apply(client.next_item(doc));
      const auto users = t.with_role("user").size();
      if (users == 0) {
        ++figures_.empty_run_chats;
        std::fprintf(stderr, "round %ld: run %s (%s) left its chat %s without its prompt\n%s", round_, id.c_str(),
                     source.c_str(), chat.c_str(), outline(t).c_str());
      } else if (users > 1) {
        ++figures_.doubled_runs;
        std::fprintf(stderr, "round %ld: run %s (%s) got its prompt %zu times\n%s", round_, id.c_str(), source.c_str(),
                     users, outline(t).c_str());
      }
    }
    for (auto& acked : acked_runs_) {
      if (acked.judged || listed_ids.contains(acked.id)) continue;
      acked.judged = true;
      ++figures_.lost_runs;
      std::fprintf(stderr, "round %ld: run %s (%s) is gone\n", round_, acked.id.c_str(), acked.source.c_str());
    }
  }

  // Every occurrence of the scheduled automation well past its jitter (90 s
  // at most) and its preflight has a run or a skipped record (a late one is
  // caught up or recorded missed: a record either way).
  void check_occurrences(tessarin::test::RpcClient& client) {
    auto listed = json::parse(client.call(id_++, "ListAutomationRuns", R"({"id":)" + json_text(scheduled_) + R"(,"limit":500})"));
    const auto* runs = listed ? listed->find("runs") : nullptr;
    if (!runs || !runs->is_array()) die("ListAutomationRuns sent no runs");
    std::set<std::string> recorded;
    for (const auto& r : runs->as_array())
      if (const auto* trigger = r.find("trigger")) recorded.insert(member_text(*trigger, "scheduledFor").substr(0, 16));
    const auto until = std::chrono::system_clock::now() - std::chrono::seconds(150);
    if (next_occurrence_ < scheduled_from_) next_occurrence_ = scheduled_from_;
    for (; next_occurrence_ <= until; next_occurrence_ += std::chrono::minutes(5)) {
      ++figures_.occurrences;
      const auto text = utc_minute_text(next_occurrence_);
      if (recorded.contains(text.substr(0, 16))) continue;
      ++figures_.lost_occurrences;
      std::fprintf(stderr, "round %ld: the %s occurrence has no run and no skipped record\n", round_, text.c_str());
    }
  }

  static std::string utc_minute_text(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char out[40];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return out;
  }

  void settle(tessarin::test::RpcClient& client, Watched& w, std::uint64_t chats_stream,
              std::map<std::string, json::Value>& present) {
    const auto begin = Clock::now();
    auto last_item = begin;
    const std::size_t streams = w.doc_streams.size() + w.queue_streams.size();
    for (;;) {
      const bool all_open = w.opened.size() == streams;
      if (all_open && accounted(w)) return;
      auto got = client.item_within(100ms);
      if (client.failed()) die("the connection to the engine failed while it settled");
      const auto now = Clock::now();
      if (got) {
        last_item = now;
        const auto& [stream, item] = *got;
        if (stream == chats_stream && item.is_array()) {
          present.clear();
          for (const auto& row : item.as_array()) present[member_text(row, "id")] = row;
        } else if (auto d = w.doc_streams.find(stream); d != w.doc_streams.end()) {
          w.transcripts[d->second].apply(item);
          w.opened.insert(stream);
        } else if (auto q = w.queue_streams.find(stream); q != w.queue_streams.end()) {
          auto& ids = w.queues[q->second];
          ids.clear();
          if (const auto* items = item.find("items"); items && items->is_array())
            for (const auto& entry : items->as_array()) ids.insert(member_text(entry, "id"));
          w.opened.insert(stream);
        }
        continue;
      }
      if (all_open && now - last_item >= quiet_spell) return;  // idle: nothing more is coming
      if (now - begin >= settle_limit) {
        std::fprintf(stderr, "round %ld: the engine did not settle within %lld s\n", round_,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(settle_limit).count()));
        return;
      }
    }
  }

  // Every message counts as kept, no reply streams and every queue is empty.
  bool accounted(const Watched& w) const {
    for (const auto& [chat, ids] : w.queues)
      if (!ids.empty()) return false;
    for (const auto& m : messages_) {
      if (m.counted_unanswered || !w.watches(m.chat)) continue;  // a chat gone is judged below
      auto t = w.transcripts.find(m.chat);
      if (t == w.transcripts.end()) return false;
      const auto r = read_message(t->second, m.text);
      if (r.streaming) return false;
      if (r.standing != Standing::Answered && r.standing != Standing::Failed &&
          !(m.before_switch && r.standing == Standing::Open))
        return false;
    }
    return true;
  }

  void check_messages(const Watched& w) {
    static const Transcript none;
    still_queued_ = 0;
    for (auto& m : messages_) {
      if (std::find(unwatched_chats_.begin(), unwatched_chats_.end(), m.chat) != unwatched_chats_.end()) continue;
      auto t = w.transcripts.find(m.chat);
      const auto r = read_message(t == w.transcripts.end() ? none : t->second, m.text);
      if (r.twice && !m.counted_duplicate) {
        m.counted_duplicate = true;
        ++figures_.duplicates;
        std::fprintf(stderr, "round %ld: %s in %s ran twice\n%s", round_, m.text.c_str(), m.chat.c_str(),
                     outline(t == w.transcripts.end() ? none : t->second).c_str());
      }
      if (m.counted_unanswered) continue;
      if (r.standing == Standing::Answered || r.standing == Standing::Failed) continue;
      if (m.before_switch && r.standing == Standing::Open) continue;  // a switch stopped its turn
      if (auto q = w.queues.find(m.chat);
          r.standing == Standing::Absent && q != w.queues.end() && q->second.contains(m.id)) {
        ++still_queued_;
        continue;
      }
      m.counted_unanswered = true;
      ++figures_.unanswered;
      std::fprintf(stderr, "round %ld: %s in %s (%s) is unanswered: %s\n%s", round_, m.text.c_str(), m.chat.c_str(),
                   m.id.c_str(), r.why.c_str(), outline(t == w.transcripts.end() ? none : t->second).c_str());
    }
  }

  void check_mutations(std::map<std::string, ChatExpect>& ledger, const std::map<std::string, json::Value>& present) {
    auto lose = [&](std::uint64_t number, const std::string& what) {
      if (number == 0 || !lost_.insert(number).second) return;
      ++figures_.lost_mutations;
      std::fprintf(stderr, "round %ld: mutation %llu lost: %s\n", round_, static_cast<unsigned long long>(number),
                   what.c_str());
    };
    for (auto& [chat, expect] : ledger) {
      if (expect.gone) continue;
      auto row = present.find(chat);
      if (row == present.end()) {
        expect.gone = true;
        lose(expect.created, "createChat " + chat + ": the chat is gone");
        if (expect.config.mutation != expect.created) lose(expect.config.mutation, "setChatConfig " + chat);
        for (const auto& [key, set] : expect.members) lose(set.second.mutation, set.first + " " + chat);
        continue;
      }
      const auto* config = row->second.find("config");
      const std::string seen =
          config ? member_text(*config, "model") + " " + member_text(*config, "sandbox") : std::string("none");
      if (!config || member_text(*config, "harness") != "mock" || !expect.config.holds(seen))
        lose(expect.config.mutation, (expect.config.mutation == expect.created ? "createChat " : "setChatConfig ") +
                                         chat + ": config " + seen + ", expected " + expect.config.value);
      for (const auto& [key, set] : expect.members) {
        const auto& [op, member] = set;
        if (member.mutation == 0) continue;  // never acknowledged
        const auto* value = row->second.find(key);
        const auto now = value ? json::write(*value) : std::string("absent");
        if (!member.holds(now))
          lose(member.mutation, op + " " + chat + ": " + key + " " + now + ", expected " + member.value);
      }
    }
  }

  std::filesystem::path program_, folder_;
  std::mt19937_64 rng_;
  bool keep_output_;
  std::uint64_t id_ = 1;
  std::string device_;
  std::vector<std::string> message_chats_;
  std::vector<std::string> unwatched_chats_;
  std::string by_hand_, scheduled_;
  std::vector<AckedRun> acked_runs_;
  std::set<std::string> judged_runs_;
  std::set<std::string> reply_killed_, judged_reply_kills_;
  std::uint64_t runs_sent_ = 0;
  std::size_t runs_open_ = 0;
  std::chrono::system_clock::time_point scheduled_from_{};
  std::chrono::system_clock::time_point next_occurrence_{};
  std::map<std::string, ChatExpect> chats_;
  // The chats made in the second organisation.
  std::map<std::string, ChatExpect> second_chats_;
  long second_created_ = 0;
  Cloud cloud_;
  // The organisation of the last answered switch, and those a start may
  // come up in (both while a switch is unanswered).
  std::string org_{first_org};
  std::set<std::string> org_may_be_{std::string(first_org)};
  std::set<std::string> crossed_;
  std::vector<Message> messages_;
  std::set<std::uint64_t> lost_;
  std::uint64_t mutations_ = 0;
  std::uint64_t messages_sent_ = 0;
  long created_ = 0;
  long round_ = 0;
  std::size_t still_queued_ = 0;
  Figures figures_;
};

}  // namespace

int main(int argc, char** argv) {
  const long kills = std::max(1L, flag(argc, argv, "--kills", 100));
  const long chats = std::clamp(flag(argc, argv, "--chats", 8), 1L, 10L);
  const auto seed = static_cast<std::uint64_t>(flag(argc, argv, "--seed", static_cast<long>(std::random_device{}())));
  const bool keep = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::string_view(a) == "--keep"; });
  const auto program = tessarin::bench::engine_program(argc, argv);
  require_loopback_only();
  std::fprintf(stderr, "crash_soak: %ld kills over %ld chats, seed %llu\n", kills, chats,
               static_cast<unsigned long long>(seed));

  const auto folder = tessarin::bench::temp_folder("crash-soak");
  const auto begin = Clock::now();
  Soak soak(program, folder, seed, chats, keep);
  soak.set_up();
  long reported = 0;
  while (soak.figures().kills < kills) {
    soak.round();
    const auto& f = soak.figures();
    if (f.kills < reported + 10) continue;
    reported = f.kills;
    std::fprintf(stderr, "crash_soak: %ld kills, %ld messages and %ld mutations acknowledged\n", f.kills,
                 f.acked_messages, f.acked_mutations);
  }
  soak.finish();
  const auto& f = soak.figures();
  if (soak.still_queued() > 0)
    std::fprintf(stderr, "crash_soak: %zu messages are still queued at the end\n", soak.still_queued());
  if (soak.runs_open() > 0)
    std::fprintf(stderr, "crash_soak: %zu automation runs are not over at the end\n", soak.runs_open());
  std::fprintf(stderr, "crash_soak: %.0f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
  if (keep) {
    std::fprintf(stderr, "crash_soak: the data folder is kept in %s\n", folder.c_str());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::printf(
      "{\"kills\":%ld,\"acked_messages\":%ld,\"acked_mutations\":%ld,\"unanswered\":%ld,\"lost_mutations\":%ld,"
      "\"duplicates\":%ld,\"integrity_failures\":%ld,\"acked_unwatched\":%ld,\"unwatched_waiting\":%ld,"
      "\"acked_runs\":%ld,\"runs_over\":%ld,\"lost_runs\":%ld,\"doubled_runs\":%ld,\"empty_run_chats\":%ld,\"occurrences\":%ld,"
      "\"lost_occurrences\":%ld,\"reply_kills\":%ld,\"stuck_after_reply\":%ld,\"acked_switches\":%ld,"
      "\"wrong_org\":%ld,\"crossed_chats\":%ld,\"spent_sign_ins\":%ld}\n",
      f.kills, f.acked_messages, f.acked_mutations, f.unanswered, f.lost_mutations, f.duplicates,
      f.integrity_failures, f.acked_unwatched, f.unwatched_waiting, f.acked_runs, f.runs_over, f.lost_runs, f.doubled_runs,
      f.empty_run_chats, f.occurrences, f.lost_occurrences, f.reply_kills, f.stuck_after_reply, f.acked_switches,
      f.wrong_org, f.crossed_chats, f.spent_sign_ins);
  return 0;
}
