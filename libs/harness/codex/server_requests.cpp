/*
 * Answers the app server's requests, on the spot or from a coroutine that waits for the user.
 * answer_server_request chooses the path by method; for a request that must wait it takes a permit
 * first and moves it into the spawned task, which gives it back after responding. The questions
 * shown to the user carry fresh ids, and the tasks and reply builders match the answers by them.
 * When no answer comes, an approval counts as refused and a question gets an empty list.
 */
#include "harness/codex/server_requests.hpp"

#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/helpers.hpp"
#include "base/json/members.hpp"
#include "proto/agent_vocabulary.hpp"

namespace tessarin::harness::codex {

namespace {

constexpr std::string_view log_target = "tessarin_harness::codex";

// Holds its own client value, so a waiting task that shares the responder can still answer after
// the handler has returned.
class ClientResponder final : public Responder {
public:
  explicit ClientResponder(JsonRpcClient client) : client_(std::move(client)) {}
  void respond(const json::Value& id, json::Value result) override { client_.respond(id, std::move(result)); }
  void respond_error(const json::Value& id, std::int64_t code, std::string message) override {
    client_.respond_error(id, code, std::move(message));
  }

private:
  JsonRpcClient client_;
};

// Takes the result of a find as it is: a null pointer or another type gives an empty list, and
// elements that are not strings are skipped.
std::vector<std::string> array_strings(const json::Value* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& e : array->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Builds the question's text from the parts it can read. Network enabled, one write path /a and
// the reason "build" give "Codex wants network access; write access to /a (build). Allow it?".
std::string permissions_description(const json::Value& params) {
  // Static, so that the reference below has a lasting null value to bind to when the request has
  // no permissions member.
  static const json::Value null_value;
  const auto* p = params.find("permissions");
  const json::Value& perms = p != nullptr ? *p : null_value;
  std::vector<std::string> parts;
  if (const auto* enabled = json::at_pointer(perms, "/network/enabled"); enabled != nullptr && enabled->is_bool() && enabled->as_bool())
    parts.push_back("network access");
  const auto* fs = perms.find("fileSystem");
  if (fs != nullptr && fs->is_object()) {
    for (auto key : {"write", "read"}) {
      auto paths = array_strings(fs->find(key));
      if (!paths.empty()) parts.push_back(fmt::format("{} access to {}", key, join(paths, ", ")));
    }
    if (const auto* entries = fs->find("entries"); entries != nullptr && entries->is_array()) {
      for (const auto& entry : entries->as_array()) {
        if (!entry.is_object()) continue;
        auto access = json::string_member_copy(entry, "access");
        const auto* path = json::at_pointer(entry, "/path/path");
        // A "deny" entry asks for no access, so it stays out of the question.
        if (access && *access != "deny" && path != nullptr && path->is_string())
          parts.push_back(fmt::format("{} access to {}", *access, path->as_string()));
      }
    }
  }
  auto description = parts.empty() ? std::string("additional permissions") : join(parts, "; ");
  auto reason = json::string_member_or_empty(params, "reason");
  return fmt::format("Codex wants {}{}. Allow it?", description, reason.empty() ? std::string() : " (" + reason + ")");
}

// The kind decides the question's wording and the reply's shape. Command and FileChange differ
// only in wording.
enum class ApprovalKind { Command, FileChange, Permissions };

// Looks for a part of the method name and falls back to FileChange, so a new approval method needs
// its own test here or it would be presented as a file change.
ApprovalKind approval_kind(std::string_view method) {
  if (method.find("commandExecution") != std::string_view::npos) return ApprovalKind::Command;
  if (method.find("permissions") != std::string_view::npos) return ApprovalKind::Permissions;
  return ApprovalKind::FileChange;
}

json::Value approval_reply(ApprovalKind kind, const json::Value& params, bool approved) {
  return kind == ApprovalKind::Permissions ? permissions_reply(params, approved) : decision_reply(params, approved);
}

// Approval has to be earned: a null requester, a receiver that yields nothing or an answer to
// another question leaves it false. The parameters are values because the task outlives the call
// that spawned it.
rt::Awaitable<void> approval_task(doc::UserInputQuestion question, json::Value params, json::Value id, ApprovalKind kind,
                                  ServerRequestPermit permit, std::shared_ptr<UserInputRequester> input,
                                  std::shared_ptr<Responder> responder) {
  bool approved = false;
  if (input) {
    // The requester gets a copy, since the question's id is needed below to match the answers.
    std::vector<doc::UserInputQuestion> asked{question};
    auto receiver = input->request_approval(std::move(asked));
    auto answers = co_await receiver.recv();
    if (answers) {
      for (const auto& answer : *answers) {
        if (answer.question_id != question.id) continue;
        for (const auto& label : answer.labels)
          if (text::ascii_lower(label) == "yes") approved = true;
      }
    }
  }
  // The answer goes out before the permit is released, so a request counts against the gate until
  // it is answered. Moving the permit into the inner scope returns it there, not when the
  // coroutine frame is destroyed.
  auto reply = approval_reply(kind, params, approved);
  responder->respond(id, std::move(reply));
  { [[maybe_unused]] auto released = std::move(permit); }
}

// Follows the same steps as approval_task, but passes a missing answer on as an empty optional,
// which user_input_reply turns into empty lists.
rt::Awaitable<void> user_input_task(std::vector<CodexQuestion> questions, json::Value id, ServerRequestPermit permit,
                                    std::shared_ptr<UserInputRequester> input, std::shared_ptr<Responder> responder) {
  std::optional<std::vector<doc::UserInputAnswer>> answers;
  if (input) {
    std::vector<doc::UserInputQuestion> asked;
    // Only the inner question goes to the user. The CodexQuestion list stays here because the
    // reply needs each codex_id.
    for (const auto& q : questions) asked.push_back(q.question);
    auto receiver = input->request(std::move(asked));
    answers = co_await receiver.recv();
  }
  auto reply = user_input_reply(questions, answers);
  responder->respond(id, std::move(reply));
  { [[maybe_unused]] auto released = std::move(permit); }
}

}  // namespace

// Returns the unit already held before taking over the other one; without that, overwriting a
// permit would shrink the gate for good. The self-assignment test keeps a unit still in use from
// being returned.
ServerRequestPermit& ServerRequestPermit::operator=(ServerRequestPermit&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->free_.fetch_add(1);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

// A moved-from or default-built permit has a null gate and returns nothing, so an acquired unit is
// given back just once.
ServerRequestPermit::~ServerRequestPermit() {
  if (gate_) gate_->free_.fetch_add(1);
}

// The private constructor is out of reach for make_shared, hence the plain new. A shared_ptr must
// own the gate, because try_acquire calls shared_from_this.
std::shared_ptr<ServerRequestGate> ServerRequestGate::create(std::size_t permits) {
  return std::shared_ptr<ServerRequestGate>(new ServerRequestGate(permits));
}

std::optional<ServerRequestPermit> ServerRequestGate::try_acquire() {
  // A failed exchange reloads n with the current count, so the loop retries on a fresh value and
  // gives up at zero. A separate load and subtraction could let two threads take the last unit and
  // wrap the unsigned count. The permit shares ownership, so the gate lives until the last one is
  // returned.
  auto n = free_.load();
  while (n > 0)
    if (free_.compare_exchange_weak(n, n - 1)) return ServerRequestPermit(shared_from_this());
  return std::nullopt;
}

std::shared_ptr<Responder> client_responder(JsonRpcClient client) {
  return std::make_shared<ClientResponder>(std::move(client));
}

// When this returns none the request has already been answered, so the caller must return without
// responding again.
std::optional<ServerRequestPermit> admit_server_request(ServerRequestGate& gate, std::string_view method,
                                                        const json::Value& id, Responder& responder) {
  if (auto permit = gate.try_acquire()) return permit;
  LOG_WARN(log_target, fmt::format("too many pending server requests; refusing {}", method));
  // JSON-RPC leaves -32000 to the implementation, within its range for server errors.
  responder.respond_error(id, -32000, "client overloaded: too many pending requests");
  return std::nullopt;
}

// The request's parameters play no part, as the decision alone makes the reply.
json::Value decision_reply(const json::Value&, bool approved) {
  json::Object reply;
  reply.set("decision", approved ? "accept" : "decline");
  return reply;
}

// There is no partial grant: approval echoes the requested permissions whole, and refusal sends an
// empty object. The scope is "turn" in both cases.
json::Value permissions_reply(const json::Value& params, bool approved) {
  json::Object reply;
  if (approved) {
    const auto* p = params.is_object() ? params.find("permissions") : nullptr;
    reply.set("permissions", p != nullptr ? *p : json::Value());
  } else {
    reply.set("permissions", json::Object());
  }
  reply.set("scope", "turn");
  return reply;
}

doc::UserInputQuestion approval_question(std::string_view method, const json::Value& params) {
  doc::UserInputQuestion q;
  q.id = new_uuid_string();
  // approval_task compares the chosen label with "yes", ignoring ASCII case. Rewording the first
  // option here alone would turn each approval by the user into a refusal.
  q.options = {"Yes", "No"};
  switch (approval_kind(method)) {
    case ApprovalKind::Command: {
      std::string command;
      // The command may be a string or an array of arguments. The array is joined for display
      // only, so ["ls", "-l"] is shown as `ls -l`.
      if (const auto* c = params.find("command")) {
        if (c->is_string()) command = c->as_string();
        else command = join(array_strings(c), " ");
      }
      q.header = "Approve command";
      q.question = command.empty() ? "Codex wants to run a command. Allow it?"
                                   : fmt::format("Codex wants to run `{}`. Allow it?", command);
      break;
    }
    case ApprovalKind::FileChange: {
      std::vector<std::string> paths;
      if (const auto* changes = params.find("changes"); changes != nullptr && changes->is_array())
        for (const auto& change : changes->as_array())
          if (auto path = json::string_member_copy(change, "path")) paths.push_back(std::move(*path));
      q.header = "Approve file change";
      q.question = paths.empty() ? "Codex wants to modify files. Allow it?"
                                 : fmt::format("Codex wants to modify {}. Allow it?", join(paths, ", "));
      break;
    }
    case ApprovalKind::Permissions:
      q.header = "Approve permissions";
      q.question = permissions_description(params);
      break;
  }
  return q;
}

// A missing list and an empty one both give an empty result, which answer_server_request answers
// without asking the user.
std::vector<CodexQuestion> user_input_questions(const json::Value& params) {
  std::vector<CodexQuestion> out;
  const auto* list = params.find("questions");
  if (list == nullptr || !list->is_array()) return out;
  std::size_t position = 0;
  for (const auto& element : list->as_array()) {
    CodexQuestion q;
    // Tries the spellings in order and takes the first that holds a string. An empty string counts
    // as found: with an empty "id" and "questionId" set to "a", the search stops at the empty one.
    auto first_text = [&](json::Keys keys) -> std::optional<std::string> {
      if (!element.is_object()) return std::nullopt;
      for (auto key : keys)
        if (auto s = json::string_member_copy(element, key)) return s;
      return std::nullopt;
    };
    q.codex_id = first_text({"id", "questionId", "question_id"}).value_or("");
    // The codex_id becomes the key in the reply, so an empty one is replaced by the position,
    // counted from 0: the third question gets "q2".
    if (q.codex_id.empty()) q.codex_id = fmt::format("q{}", position);
    q.question.id = new_uuid_string();
    q.question.header = first_text({"header", "title", "label"}).value_or("");
    if (q.question.header.empty()) q.question.header = "Codex question";
    q.question.question = first_text({"question", "prompt", "text"}).value_or("");
    if (const auto* options = element.find("options"); options != nullptr && options->is_array()) {
      for (const auto& option : options->as_array()) {
        std::string label;
        if (option.is_string()) {
          label = option.as_string();
        } else if (option.is_object()) {
          const auto* l = option.find("label");
          // "value" is read only when "label" is absent; a label of another type does not fall
          // back to it.
          if (l == nullptr) l = option.find("value");
          if (l != nullptr && l->is_string()) label = l->as_string();
        }
        // An option without a readable label is still added, as an empty string, so that the
        // options keep the positions they have in the source array.
        q.question.options.push_back(std::move(label));
      }
      auto details = proto::option_details_from_json(options->as_array());
      for (auto& d : details) q.question.option_details.push_back({std::move(d.description), std::move(d.preview)});
    }
    // The first spelling that holds a boolean decides; if neither does, the question keeps its
    // default.
    if (element.is_object())
      for (auto key : {"multiSelect", "multi_select"})
        if (auto b = json::bool_of(element.find(key))) {
          q.question.multi_select = *b;
          break;
        }
    out.push_back(std::move(q));
    ++position;
  }
  return out;
}

// Leads from the fresh ids back to the ids Codex knows. A question without an answer still gets an
// entry, with an empty list.
json::Value user_input_reply(const std::vector<CodexQuestion>& questions,
                             const std::optional<std::vector<doc::UserInputAnswer>>& answers) {
  json::Object all;
  for (const auto& q : questions) {
    json::Array labels;
    if (answers) {
      for (const auto& answer : *answers) {
        if (answer.question_id != q.question.id) continue;
        for (const auto& label : answer.labels) labels.push_back(label);
        // Only the first answer with a matching id counts.
        break;
      }
    }
    json::Object entry;
    entry.set("answers", std::move(labels));
    all.set(q.codex_id, std::move(entry));
  }
  json::Object reply;
  reply.set("answers", std::move(all));
  return reply;
}

void answer_server_request(const RequestContext& context, const json::Value& id, std::string_view method,
                           const json::Value& params) {
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval" ||
      method == "item/permissions/requestApproval") {
    auto kind = approval_kind(method);
    // Comes before the gate, so a silent grant uses no permit and goes through even when all of
    // them are taken.
    if (context.settings.grants_silently()) {
      context.responder->respond(id, approval_reply(kind, params, true));
      return;
    }
    auto permit = admit_server_request(*context.gate, method, id, *context.responder);
    if (!permit) return;
    // The task receives its own copies of params and id, since the references passed in need not
    // last until the user answers.
    auto question = approval_question(method, params);
    (void)rt::spawn(context.executor, approval_task(std::move(question), params, id, kind, std::move(*permit),
                                                    context.input, context.responder));
    return;
  }
  if (method == "item/tool/requestUserInput") {
    auto questions = user_input_questions(params);
    // With nothing to ask, an empty answers object goes back at once, without a permit or a task.
    if (questions.empty()) {
      json::Object reply;
      reply.set("answers", json::Object());
      context.responder->respond(id, std::move(reply));
      return;
    }
    auto permit = admit_server_request(*context.gate, method, id, *context.responder);
    if (!permit) return;
    (void)rt::spawn(context.executor,
                    user_input_task(std::move(questions), id, std::move(*permit), context.input, context.responder));
    return;
  }
  if (method == "mcpServer/elicitation/request") {
    handle_elicitation_request(context, id, params);
    return;
  }
  LOG_DEBUG(log_target, fmt::format("unhandled server request: {}", method));
  // -32601 is JSON-RPC's "method not found". Answering unknown methods as well keeps the app
  // server from waiting for a reply that would not come.
  context.responder->respond_error(id, -32601, fmt::format("unsupported method: {}", method));
}

}  // namespace tessarin::harness::codex
