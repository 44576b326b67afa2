// The app server's requests: approvals answered from the chat's settings or
// by the user, questions, MCP elicitations, and the 32-request gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/oneshot.hpp"
#include "harness/codex/json_text.hpp"
#include "harness/codex/server_requests.hpp"
#include "harness/support/run.hpp"

namespace tessarin::harness::codex {
namespace {

using testing::js;

// Keeps each reply as one line, the id first. The id is written as JSON, so the number 1 and the
// string "a" stay distinct, the latter with its quotes; errors carry the word "error", the code
// and the message.
struct Recorder final : Responder {
  std::vector<std::string> lines;
  void respond(const json::Value& id, json::Value result) override {
    lines.push_back(json::write(id) + " " + json::write(result));
  }
  void respond_error(const json::Value& id, std::int64_t code, std::string message) override {
    lines.push_back(json::write(id) + " error " + std::to_string(code) + " " + message);
  }
};

// Holds every request until the test answers it.
struct HeldInput final : UserInputRequester {
  // `asked` and `replies` grow together, so one index names the same request in both. Sending on a
  // reply answers that request; destroying the sender withdraws it.
  std::vector<std::vector<doc::UserInputQuestion>> asked;
  std::vector<rt::OneshotSender<std::vector<doc::UserInputAnswer>>> replies;
  AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) override {
    auto [tx, rx] = rt::oneshot<std::vector<doc::UserInputAnswer>>();
    asked.push_back(std::move(questions));
    replies.push_back(std::move(tx));
    // The move is spelled out because a structured binding is not moved implicitly on return.
    return std::move(rx);
  }
};

class Requests : public ::testing::Test {
protected:
  // Contexts made in one test share the recorder, the held input and the gate, so their replies
  // and their waiting requests add up even where the settings differ.
  RequestContext context(ApprovalSettings settings) {
    return RequestContext{runtime.executor(), responder, settings, input, gate};
  }
  // The runtime has no worker threads, so work queued on its executor advances here, on the test's
  // thread. Checks on replies that need such work come after this call.
  void settle() { runtime.run_ready(); }

  // Declared first and therefore destroyed last, after the responder, input and gate pointers of
  // the fixture.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  std::shared_ptr<Recorder> responder = std::make_shared<Recorder>();
  std::shared_ptr<HeldInput> input = std::make_shared<HeldInput>();
  std::shared_ptr<ServerRequestGate> gate = ServerRequestGate::create();
};

TEST_F(Requests, ApprovalsAreGrantedSilentlyOnlyWithAutoApproveAndFullAccess) {
  auto full = context({true, doc::SandboxMode::DangerFullAccess});
  answer_server_request(full, 1, "item/commandExecution/requestApproval", js(R"({"command":"rm -rf build"})"));
  // A granted permission request gets back the permissions it asked for, limited to the turn. The
  // next request names none and gets null in their place, still without a question to the user.
  answer_server_request(full, 2, "item/permissions/requestApproval", js(R"({"permissions":{"network":{"enabled":true}}})"));
  answer_server_request(full, 3, "item/permissions/requestApproval", js(R"({})"));
  settle();
  EXPECT_THAT(responder->lines, ::testing::ElementsAre(R"(1 {"decision":"accept"})",
                                                       R"(2 {"permissions":{"network":{"enabled":true}},"scope":"turn"})",
                                                       R"(3 {"permissions":null,"scope":"turn"})"));
  EXPECT_TRUE(input->asked.empty());
  // Auto-approve inside a narrower sandbox: the request asks to go beyond
  // it, so the user decides.
  for (auto sandbox : {doc::SandboxMode::WorkspaceWrite, doc::SandboxMode::ReadOnly}) {
    // Both passes use id 4, which is harmless here because neither is answered: the two questions
    // stay held and the recorder keeps its three lines.
    answer_server_request(context({true, sandbox}), 4, "item/fileChange/requestApproval", js(R"({})"));
    settle();
  }
  EXPECT_EQ(input->asked.size(), 2u);
  EXPECT_EQ(responder->lines.size(), 3u);
}

TEST_F(Requests, ApprovalQuestionsAndAnswers) {
  // Full access without auto-approve still asks, so it takes both settings together to grant
  // silently.
  auto ctx = context({false, doc::SandboxMode::DangerFullAccess});
  // The words of a command given as an array are joined with spaces, and the number 3 is dropped.
  // The file list below treats its non-text path 7 the same way.
  answer_server_request(ctx, 1, "item/commandExecution/requestApproval", js(R"({"command":["git","status",3]})"));
  answer_server_request(ctx, 2, "item/fileChange/requestApproval", js(R"({"changes":[{"path":"a"},{"path":7},{"path":"b"}]})"));
  // The entry with access "deny" does not reach the question, while the "read" entry does; the
  // reason is put in parentheses at the end.
  answer_server_request(ctx, 3, "item/permissions/requestApproval",
                        js(R"({"reason":"to build","permissions":{"network":{"enabled":true},"fileSystem":{"write":["/a","/b"],
                              "entries":[{"access":"deny","path":{"path":"/x"}},{"access":"read","path":{"path":"/y"}}]}}})"));
  answer_server_request(ctx, 4, "item/commandExecution/requestApproval", js(R"({})"));
  settle();
  ASSERT_EQ(input->asked.size(), 4u);
  EXPECT_EQ(input->asked[0][0].header, "Approve command");
  EXPECT_EQ(input->asked[0][0].question, "Codex wants to run `git status`. Allow it?");
  EXPECT_THAT(input->asked[0][0].options, ::testing::ElementsAre("Yes", "No"));
  EXPECT_EQ(input->asked[1][0].question, "Codex wants to modify a, b. Allow it?");
  EXPECT_EQ(input->asked[2][0].question,
            "Codex wants network access; write access to /a, /b; read access to /y (to build). Allow it?");
  EXPECT_EQ(input->asked[3][0].question, "Codex wants to run a command. Allow it?");
  // Four of the 32 places are taken while their questions wait: 32 - 4 = 28.
  EXPECT_EQ(gate->available(), 28u);
  // The answer is matched without regard to case but as a whole: "YES" accepts, while "yes please"
  // below declines. A refused permission request has no decision field; it is answered with an
  // empty set of permissions.
  input->replies[0].send({{input->asked[0][0].id, {"YES"}}});
  input->replies[1].send({{input->asked[1][0].id, {"yes please"}}});
  input->replies[2].send({{input->asked[2][0].id, {"No"}}});
  { auto dropped = std::move(input->replies[3]); }  // withdrawn: declined
  settle();
  EXPECT_THAT(responder->lines, ::testing::UnorderedElementsAre(R"(1 {"decision":"accept"})", R"(2 {"decision":"decline"})",
                                                                R"(3 {"permissions":{},"scope":"turn"})",
                                                                R"(4 {"decision":"decline"})"));
  // Every place came back, including that of the request whose sender was dropped without an
  // answer.
  EXPECT_EQ(gate->available(), 32u);
}

TEST_F(Requests, UserInputQuestions) {
  auto ctx = context({false, doc::SandboxMode::WorkspaceWrite});
  // With no questions to ask, the request is answered at once with an empty set and the user sees
  // nothing.
  answer_server_request(ctx, "a", "item/tool/requestUserInput", js(R"({})"));
  settle();
  EXPECT_THAT(responder->lines, ::testing::ElementsAre(R"("a" {"answers":{}})"));
  // The first question has an empty id and is therefore named by its position, "q0", in the reply;
  // the second takes its id from `question_id`. Options may be plain text or objects with a label
  // or a value, and the number 3 becomes an empty option instead of being left out.
  answer_server_request(ctx, "b", "item/tool/requestUserInput",
                        js(R"({"questions":[{"id":"","title":"T","prompt":"Pick","options":["x",{"label":"y"},{"value":"z"},3],"multi_select":true},
                                            {"question_id":"qq"}]})"));
  settle();
  ASSERT_EQ(input->asked.size(), 1u);
  const auto& q = input->asked[0];
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].header, "T");
  EXPECT_EQ(q[0].question, "Pick");
  EXPECT_THAT(q[0].options, ::testing::ElementsAre("x", "y", "z", ""));
  EXPECT_TRUE(q[0].multi_select);
  EXPECT_EQ(q[1].header, "Codex question");
  // Only the first question is answered. The reply still lists the second, with an empty list of
  // answers.
  input->replies[0].send({{q[0].id, {"y", "z"}}});
  settle();
  EXPECT_EQ(responder->lines.back(), R"("b" {"answers":{"q0":{"answers":["y","z"]},"qq":{"answers":[]}}})");
}

TEST_F(Requests, UnknownMethodsAreRefused) {
  // There is no settle before the check: the refusal is given within the call. -32601 is the
  // JSON-RPC code for a method not found.
  answer_server_request(context({}), 9, "item/tool/call", js(R"({})"));
  EXPECT_THAT(responder->lines, ::testing::ElementsAre("9 error -32601 unsupported method: item/tool/call"));
}

TEST_F(Requests, The33rdWaitingRequestIsRefused) {
  auto ctx = context({false, doc::SandboxMode::WorkspaceWrite});
  // Ids 0 to 31 fill the gate, as none of them is answered. The next request is of another kind,
  // an elicitation with a form that could be shown, so its refusal shows that the kinds share one
  // limit.
  for (int i = 0; i < 32; ++i) answer_server_request(ctx, i, "item/fileChange/requestApproval", js(R"({})"));
  answer_server_request(ctx, 32, "mcpServer/elicitation/request",
                        js(R"({"requestedSchema":{"properties":{"n":{"type":"string"}}}})"));
  settle();
  EXPECT_THAT(responder->lines, ::testing::ElementsAre("32 error -32000 client overloaded: too many pending requests"));
  EXPECT_EQ(input->asked.size(), 32u);
  // An empty answer also finishes the request and frees its place, so id 33 gets through to the
  // user.
  input->replies[0].send({});
  settle();
  answer_server_request(ctx, 33, "item/fileChange/requestApproval", js(R"({})"));
  settle();
  EXPECT_EQ(input->asked.size(), 33u);
}

TEST(CodexElicitation, FormsAndTheirAnswers) {
  struct Case {
    std::string params;
    std::vector<std::vector<std::string>> labels;  // per question
    std::string reply;                              // "" when declined at once
  };
  // Only "name" and "n" are required. The questions follow the order of the properties, and the
  // cases give their labels by that position.
  const std::string schema = R"({"serverName":"db","message":" Fill in ","requestedSchema":{"required":["name","n"],"properties":{
      "name":{"type":"string","description":"Your name"},
      "n":{"type":"integer"},
      "ratio":{"type":"number","default":0.5},
      "ok":{"type":"boolean"},
      "color":{"type":"string","enum":["r","g"],"enumNames":["Red","Green"]},
      "tags":{"type":"array","items":{"oneOf":[{"const":"a","title":"Alpha"},{"const":"b"}]}}}}})";
  // The first six are refused before a question is made; one property of an unsupported type, or
  // one constant that is no text, refuses the whole form. A schema without properties becomes a
  // single accept or decline question. Then " 42 " is trimmed to the integer 42, an unanswered
  // "ratio" falls back to 0.5, and "Green" is sent as its value "g". "4x", a missing required "n",
  // the number 1e400, which no double holds, and the unknown option "Blue" each decline the form.
  // "yes sir" is merely false, and unanswered optional choices are left out.
  std::vector<Case> cases{
      {R"({"mode":"url","requestedSchema":{}})", {}, ""},
      {R"({"mode":"form"})", {}, ""},
      {R"({"requestedSchema":{"properties":[1]}})", {}, ""},
      {R"({"requestedSchema":{"properties":{"a":{"type":"string","enum":["x"]},"b":{"type":"object"}}}})", {}, ""},
      {R"({"requestedSchema":{"properties":{"a":{"type":"string","enum":[]}}}})", {}, ""},
      {R"({"requestedSchema":{"properties":{"a":{"type":"array","items":{"oneOf":[{"const":1}]}}}}})", {}, ""},
      {R"({"requestedSchema":{}})", {{"accept"}}, R"({"action":"accept","content":{}})"},
      {R"({"requestedSchema":{"properties":null}})", {{"Decline"}}, R"({"action":"decline"})"},
      {schema, {{"Ann"}, {" 42 "}, {}, {"YES"}, {"Green"}, {"Alpha", "b"}},
       R"({"action":"accept","content":{"name":"Ann","n":42,"ratio":0.5,"ok":true,"color":"g","tags":["a","b"]}})"},
      {schema, {{"Ann"}, {"4x"}, {}, {}, {}, {}}, R"({"action":"decline"})"},
      {schema, {{"Ann"}, {}, {}, {}, {}, {}}, R"({"action":"decline"})"},
      {schema, {{"Ann"}, {"1"}, {"1e400"}, {}, {}, {}}, R"({"action":"decline"})"},
      {schema, {{"Ann"}, {"1"}, {}, {"yes sir"}, {"Blue"}, {}}, R"({"action":"decline"})"},
      {schema, {{"Ann"}, {"1"}, {}, {"yes sir"}, {}, {}}, R"({"action":"accept","content":{"name":"Ann","n":1,"ratio":0.5,"ok":false}})"},
  };
  for (const auto& c : cases) {
    auto form = elicitation_form(js(c.params));
    if (c.reply.empty()) {
      EXPECT_EQ(form, nullptr) << c.params;
      continue;
    }
    ASSERT_NE(form, nullptr) << c.params;
    const auto& questions = form_questions(*form);
    std::vector<doc::UserInputAnswer> answers;
    // Answers are tied to their questions by id; the labels only supply the order in which the
    // case lists them.
    for (std::size_t i = 0; i < c.labels.size() && i < questions.size(); ++i) answers.push_back({questions[i].id, c.labels[i]});
    EXPECT_EQ(json::write(elicitation_reply(*form, answers)), c.reply) << c.params;
  }
  auto form = elicitation_form(js(schema));
  const auto& q = form_questions(*form);
  EXPECT_EQ(q[0].header, "db asks");
  // The form's message is trimmed and put before the first question only. The second shows just
  // "n", its property name, as it has no description.
  EXPECT_EQ(q[0].question, "Fill in\n\nYour name");
  EXPECT_EQ(q[1].question, "n");
  EXPECT_EQ(q[2].prefill, "0.5");
  EXPECT_THAT(q[4].options, ::testing::ElementsAre("Red", "Green"));
  EXPECT_TRUE(q[5].multi_select);
  // No answers at all, as opposed to an empty list, means that the user withdrew.
  EXPECT_EQ(json::write(elicitation_reply(*form, std::nullopt)), R"({"action":"decline"})");
}

TEST(CodexElicitation, EnumOptions) {
  auto labels = [](std::string schema) {
    auto options = read_enum_options(js(schema));
    return options ? std::optional(options->labels) : std::nullopt;
  };
  // One name for two values cannot be paired up, so the names are ignored and the values serve as
  // labels.
  EXPECT_EQ(labels(R"({"enum":["a","b"],"enumNames":["A"]})"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(labels(R"({"enum":["a",1]})"), std::nullopt);
  // A `oneOf` that is present but no array gives no options, even though the `anyOf` beside it is
  // well formed.
  EXPECT_EQ(labels(R"({"oneOf":{"const":"a"},"anyOf":[{"const":"b"}]})"), std::nullopt);
  // An empty title is kept as the label; the constant does not take its place.
  EXPECT_EQ(labels(R"({"anyOf":[{"const":"b","title":""}]})"), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace tessarin::harness::codex
