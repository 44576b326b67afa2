// The Codex app server's requests to the engine: command, file-change and
// permission approvals, questions for the user and MCP elicitations. Each
// gets exactly one answer: at once, or from a detached task that waits for
// the user through the session's input requester.
//
// Approvals follow the chat's settings: an approval is granted without
// asking only when the chat both auto-approves and runs with full access
// (with a narrower sandbox an approval request asks to go beyond it, which
// only the user may allow). At most 32 requests of a session wait for the
// user at once (`ServerRequestGate`); the 33rd is refused.
//
// `answer_server_request` runs on the session task and never waits; the
// gate is shared with the waiting tasks and safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/questions.hpp"
#include "doc/records/run_request.hpp"
#include "harness/adapter/session.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::harness::codex {

inline constexpr std::size_t server_request_permits = 32;

class ServerRequestGate;

// One unit of the gate, returned when dropped.
class ServerRequestPermit {
public:
  ServerRequestPermit() = default;
  ServerRequestPermit(ServerRequestPermit&& other) noexcept : gate_(std::move(other.gate_)) {}
  ServerRequestPermit& operator=(ServerRequestPermit&& other) noexcept;
  ServerRequestPermit(const ServerRequestPermit&) = delete;
  ServerRequestPermit& operator=(const ServerRequestPermit&) = delete;
  ~ServerRequestPermit();

private:
  friend class ServerRequestGate;
  explicit ServerRequestPermit(std::shared_ptr<ServerRequestGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<ServerRequestGate> gate_;
};

class ServerRequestGate : public std::enable_shared_from_this<ServerRequestGate> {
public:
  static std::shared_ptr<ServerRequestGate> create(std::size_t permits = server_request_permits);
  // A permit, or none when all are taken (never waits).
  std::optional<ServerRequestPermit> try_acquire();
  std::size_t available() const { return free_.load(); }

private:
  friend class ServerRequestPermit;
  explicit ServerRequestGate(std::size_t permits) : free_(permits) {}
  std::atomic<std::size_t> free_;
};

// Where answers go: the session's client in the engine, a recorder in tests.
class Responder {
public:
  virtual ~Responder() = default;
  virtual void respond(const json::Value& id, json::Value result) = 0;
  virtual void respond_error(const json::Value& id, std::int64_t code, std::string message) = 0;
};
std::shared_ptr<Responder> client_responder(JsonRpcClient client);

// What decides an approval: the chat's settings.
struct ApprovalSettings {
  bool auto_approve = false;
  doc::SandboxMode sandbox = doc::SandboxMode::WorkspaceWrite;
  bool grants_silently() const { return auto_approve && sandbox == doc::SandboxMode::DangerFullAccess; }
};

struct RequestContext {
  rt::Executor executor;  // where the waiting tasks run
  std::shared_ptr<Responder> responder;
  ApprovalSettings settings;
  std::shared_ptr<UserInputRequester> input;
  std::shared_ptr<ServerRequestGate> gate;
};

// Answers the request or starts the task that will; returns at once.
void answer_server_request(const RequestContext& context, const json::Value& id, std::string_view method,
                           const json::Value& params);

// A permit, or the "client overloaded" error answer (-32000).
std::optional<ServerRequestPermit> admit_server_request(ServerRequestGate& gate, std::string_view method,
                                                        const json::Value& id, Responder& responder);

json::Value decision_reply(const json::Value& params, bool approved);
json::Value permissions_reply(const json::Value& params, bool approved);

// The question an approval request puts to the user (its id is fresh).
doc::UserInputQuestion approval_question(std::string_view method, const json::Value& params);

struct CodexQuestion {
  std::string codex_id;
  doc::UserInputQuestion question;
};
std::vector<CodexQuestion> user_input_questions(const json::Value& params);
// {"answers": {codex_id: {"answers": [labels]}}}, in question order.
json::Value user_input_reply(const std::vector<CodexQuestion>& questions,
                             const std::optional<std::vector<doc::UserInputAnswer>>& answers);

// MCP elicitations.
json::Value decline_reply();
struct EnumOptions {
  std::vector<std::string> values;
  std::vector<std::string> labels;
};
std::optional<EnumOptions> read_enum_options(const json::Value& schema);
void handle_elicitation_request(const RequestContext& context, const json::Value& id, const json::Value& params);

// The elicitation's form, once validated: its questions and how to read the
// answers back. None when it must be declined at once.
struct ElicitationForm;
std::shared_ptr<ElicitationForm> elicitation_form(const json::Value& params);
const std::vector<doc::UserInputQuestion>& form_questions(const ElicitationForm& form);
json::Value elicitation_reply(const ElicitationForm& form, const std::optional<std::vector<doc::UserInputAnswer>>& answers);

}  // namespace tessarin::harness::codex
