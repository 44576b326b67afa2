/*
 * Plays an agent from a fixed script, shaped by settings from the environment and by commands in
 * the prompt. run picks one of four ways in order: the question dialogue, "/error", "/fanout",
 * then the ordinary reply. The question and the fan-out run as spawned tasks that feed a channel;
 * the other two build their events up front, and the reply may be paced by a timed stream.
 */
#include "harness/mock/mock_harness.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/mock/mock_script.hpp"
#include "harness/mock/mock_settings.hpp"
#include "harness/skills/discover.hpp"

namespace tessarin::harness {

namespace ev = doc::event;
using namespace std::chrono_literals;

// The clock is kept by address and handed on to streams and tasks, so it must outlive this object
// and all of them.
MockHarness::MockHarness(std::vector<AgentEvent> script, env::Environment env, const rt::Clock& clock)
    : script_(std::move(script)), env_(std::move(env)), clock_(&clock) {}

rt::Awaitable<HarnessResult<std::vector<Skill>>> MockHarness::list_skills(ListingPlace place) {
  auto discover = skills::discover_skills(kind(), std::move(place.folder), env_);
  co_return co_await std::move(discover);
}

rt::Awaitable<HarnessResult<std::vector<Model>>> MockHarness::discover_models() {
  co_return std::vector<Model>{
      Model{"mock-1", "Mock 1", std::nullopt, {ReasoningLevel::Medium}, {}},
      Model{"mock-fable-5", "Fable 5", std::nullopt,
            {ReasoningLevel::Low, ReasoningLevel::Medium, ReasoningLevel::High, ReasoningLevel::Xhigh}, {}},
  };
}

// The flag is ignored: the same fixed models are returned either way.
rt::Awaitable<HarnessResult<ModelCatalog>> MockHarness::refresh_model_catalog(bool) {
  auto models = co_await discover_models();
  if (!models) co_return harness_fail(std::move(models.error()));
  co_return ModelCatalog{std::move(*models), "live"};
}

// Shares the path of a normal reply, so settings and prompt commands apply to title requests too.
rt::Awaitable<HarnessResult<EventStreamPtr>> MockHarness::generate_title(SessionStart start, EventSink sink) {
  co_return co_await run(std::move(start), std::move(sink));
}

// "/error boom" gives "boom". A bare "/error" or one followed only by blanks gives none, and the
// prompt gets an ordinary reply.
std::optional<std::string> error_command(std::string_view prompt) {
  constexpr std::string_view head = "/error ";
  if (prompt.size() <= 6 || !prompt.starts_with(head)) return std::nullopt;
  auto message = text::trim(prompt.substr(head.size()));
  if (message.empty()) return std::nullopt;
  return std::string(message);
}

// "/fanout" and "/fanout x" give 40, "/fanout 0" gives 1 and "/fanout 500" gives 200. "/fanouts"
// is no command, because white space must follow the word.
std::optional<std::uint64_t> fanout_count(std::string_view prompt) {
  constexpr std::string_view head = "/fanout";
  if (prompt.size() <= 6 || !prompt.starts_with(head)) return std::nullopt;
  auto rest = prompt.substr(head.size());
  if (!rest.empty()) {
    if (!text::is_white_space(text::code_point_at(rest, 0).value)) return std::nullopt;
  }
  auto count_text = text::trim(rest);
  if (count_text.empty()) return 40;
  auto count = mock::parse_unsigned(count_text);
  if (!count) return 40;
  return std::clamp<std::uint64_t>(*count, 1, 200);
}

// With chars at 2, "hello" becomes "he", "ll" and "o"; zero turns splitting off. Other events keep
// their place between the pieces, while a delta with empty text disappears once splitting is on.
std::vector<AgentEvent> split_deltas(std::vector<AgentEvent> events, std::size_t chars) {
  if (chars == 0) return events;
  std::vector<AgentEvent> out;
  out.reserve(events.size());
  auto split = [&](const std::string& text, auto make) {
    std::string_view rest(text);
    while (!rest.empty()) {
      auto piece = text::first_chars(rest, chars);
      out.push_back(make(std::string(piece)));
      rest.remove_prefix(piece.size());
    }
  };
  for (auto& event : events) {
    if (const auto* t = std::get_if<ev::TextDelta>(&event)) {
      split(t->text, [](std::string s) { return AgentEvent(ev::TextDelta{std::move(s)}); });
    } else if (const auto* r = std::get_if<ev::ReasoningDelta>(&event)) {
      split(r->text, [](std::string s) { return AgentEvent(ev::ReasoningDelta{std::move(s)}); });
    } else {
      out.push_back(std::move(event));
    }
  }
  return out;
}

std::vector<AgentEvent> MockHarness::reply_events() const {
  auto settings = mock::MockSettings::from_env(env_);
  // The first Done divides the script: the part before it is repeated and the extra blocks are put
  // in front of it, so nothing follows the end of the reply. Without a Done this is the end of the
  // script, and the blocks simply come last.
  auto first_done = std::find_if(script_.begin(), script_.end(),
                                 [](const AgentEvent& e) { return std::holds_alternative<ev::Done>(e); });
  std::vector<AgentEvent> out;
  auto append = [&](std::vector<AgentEvent> block) {
    out.insert(out.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
  };
  // Copies instead of moving, since the script serves every later run; a repeat of zero leaves its
  // body out.
  for (std::uint64_t i = 0; i < settings.repeat; ++i) out.insert(out.end(), script_.begin(), first_done);
  if (settings.thinking) append(mock::thinking_block());
  if (settings.code) append(mock::code_tool_block());
  if (settings.long_output) append(mock::long_output_block());
  if (settings.subagent) append(mock::subagent_block());
  if (settings.todo) append(mock::todo_block());
  if (settings.code) out.push_back(mock::code_text());
  if (settings.table) out.push_back(mock::table_text());
  if (settings.mend) out.push_back(mock::mend_text());
  if (settings.error) out.push_back(mock::limit_error());
  out.insert(out.end(), first_done, script_.end());
  // Split last, so that the text of the added blocks is cut up as well.
  return split_deltas(std::move(out), settings.chars);
}

namespace {

// Waits before each event: `pause` in general, `subagent_pause` (when set)
// before subagent events.
class PacedStream final : public EventStream {
public:
  PacedStream(std::vector<AgentEvent> events, const rt::Clock& clock, rt::Duration pause,
              std::optional<rt::Duration> subagent_pause)
      : events_(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end())),
        clock_(clock), pause_(pause), subagent_pause_(subagent_pause) {}

  rt::Awaitable<std::optional<AgentEvent>> next() override {
    if (events_.empty()) co_return std::nullopt;
    bool is_sub = std::holds_alternative<ev::Subagent>(events_.front());
    // The subagent pause replaces the general one rather than adding to it; a pause of zero sends
    // the event at once.
    auto wait = is_sub && subagent_pause_ ? *subagent_pause_ : pause_;
    if (wait > rt::Duration::zero()) co_await rt::sleep(clock_, wait);
    // Taken from the queue only after the sleep, so a wait that ends in an exception does not lose
    // the event.
    std::optional<AgentEvent> event(std::move(events_.front()));
    events_.pop_front();
    co_return event;
  }

private:
  std::deque<AgentEvent> events_;
  const rt::Clock& clock_;
  rt::Duration pause_;
  std::optional<rt::Duration> subagent_pause_;
};

// Each send fails once the stream was dropped; the task then ends.
rt::Awaitable<void> question_task(rt::Sender<AgentEvent> out, std::shared_ptr<UserInputRequester> input,
                                  const rt::Clock& clock, rt::Duration pause) {
  co_await rt::sleep(clock, pause);
  if (!co_await out.send(mock::text_delta(mock::question_opening))) co_return;
  co_await rt::sleep(clock, pause);
  // Stays empty without a requester, or when the reply channel ends without an answer; the closing
  // text and Done are sent all the same.
  std::vector<std::string> labels;
  if (input) {
    auto reply = input->request(mock::question_script());
    if (auto answers = co_await reply.recv()) {
      for (auto& answer : *answers)
        for (auto& label : answer.labels) labels.push_back(label);
    }
  }
  co_await rt::sleep(clock, pause);
  if (!co_await out.send(mock::text_delta(mock::question_closing(labels)))) co_return;
  (void)co_await out.send(mock::done());
}

rt::Awaitable<void> fanout_task(rt::Sender<AgentEvent> out, std::uint64_t scouts, const rt::Clock& clock,
                                rt::Duration pause) {
  // The start events come 40 ms apart whatever the pause is; after that the scouts finish one by
  // one in order, each after a full pause.
  for (auto& event : mock::fanout_start(scouts)) {
    if (!co_await out.send(std::move(event))) co_return;
    co_await rt::sleep(clock, 40ms);
  }
  for (std::uint64_t k = 0; k < scouts; ++k) {
    co_await rt::sleep(clock, pause);
    for (auto& event : mock::fanout_finish(k))
      if (!co_await out.send(std::move(event))) co_return;
  }
  for (auto& event : mock::fanout_end(scouts))
    if (!co_await out.send(std::move(event))) co_return;
}

}  // namespace

rt::Awaitable<HarnessResult<EventStreamPtr>> MockHarness::run(SessionStart start, EventSink sink) {
  auto settings = mock::MockSettings::from_env(env_);
  const rt::Duration delay = std::chrono::milliseconds(settings.delay_ms);
  auto executor = co_await boost::asio::this_coro::executor;

  // Checked before the prompt is looked at, so in this mode "/error" and "/fanout" have no effect.
  if (settings.question) {
    // Only the requester outlives the reply's construction.
    auto input = std::move(sink.input);
    { [[maybe_unused]] auto released = std::move(sink); }
    auto [tx, rx] = rt::unbounded_channel<AgentEvent>();
    // A delay of zero does not mean no pause here: the dialogue falls back to 50 ms steps, and the
    // fan-out below to 2500 ms.
    auto pause = settings.delay_ms == 0 ? rt::Duration(50ms) : delay;
    [[maybe_unused]] auto task = rt::spawn(executor, question_task(std::move(tx), std::move(input), *clock_, pause));
    co_return stream_from(std::move(rx));
  }
  { [[maybe_unused]] auto released = std::move(sink); }

  // A view into the start value, which the coroutine holds until it returns; the tasks must not be
  // given it.
  auto prompt = text::trim(start.prompt);
  if (auto message = error_command(prompt)) {
    co_return stream_of({ev::Error{*message}, mock::done(doc::DoneStatus::Errored)});
  }
  if (auto scouts = fanout_count(prompt)) {
    auto [tx, rx] = rt::unbounded_channel<AgentEvent>();
    auto pause = settings.delay_ms == 0 ? rt::Duration(2500ms) : delay;
    [[maybe_unused]] auto task = rt::spawn(executor, fanout_task(std::move(tx), *scouts, *clock_, pause));
    co_return stream_from(std::move(rx));
  }

  auto events = reply_events();
  // Quoting the prompt tells which message a reply answers.
  if (settings.echo) {
    std::string quote = "> " + std::string(prompt) + "\n\n";
    // Inserted after the splitting, so the quote arrives as one delta however small the chunks
    // are.
    events.insert(events.begin(), ev::TextDelta{std::move(quote)});
  }
  // A subagent delay alone is enough for the paced stream; the general pause is then zero and only
  // subagent events wait.
  if (settings.delay_ms > 0 || settings.subagent_delay_ms) {
    std::optional<rt::Duration> sub_pause;
    if (settings.subagent_delay_ms) sub_pause = std::chrono::milliseconds(*settings.subagent_delay_ms);
    co_return EventStreamPtr(std::make_unique<PacedStream>(std::move(events), *clock_, delay, sub_pause));
  }
  co_return stream_of(std::move(events));
}

}  // namespace tessarin::harness
