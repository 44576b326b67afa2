/*
 * Carries one publish call from its parameters to the running turn. Title and script are checked,
 * the turn is looked up, the assets are decoded, and the job runs on a blocking worker. Its script
 * path is then sent to the turn as an event, and only a delivered event leads to a successful
 * reply. Otherwise the stored files are removed again.
 */
#include "engine/visuals/visual_methods.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/visuals/visual_params.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "doc/records/agent_event.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/visuals/publish_job.hpp"

namespace tessarin::engine::visuals {
namespace {

namespace av = api::visuals;

constexpr std::string_view no_turn =
    "This chat has no running turn on this device; show_visual only works from inside a turn.";

// The title kept (trimmed, 200 characters), or the refusal of the title or
// the script.
Result<std::string> checked_title(const av::PublishVisualParams& p) {
  // Trimming comes before the cut, so leading spaces do not use up the 200 characters.
  std::string title(text::first_chars(text::trim(p.title), 200));
  if (title.empty()) return fail(Error::bad_params("title is empty"));
  // Emptiness is judged on the trimmed script but size on the whole text, so blanks count: 262,144
  // bytes pass and 262,145 do not.
  if (text::trim(p.script).empty() || p.script.size() > max_visual_script_bytes)
    return fail(Error::bad_params("script must be 1 to " + std::to_string(max_visual_script_bytes) + " bytes"));
  return title;
}

// The parameters are taken by value because the coroutine still uses them after it has been
// suspended.
rt::Awaitable<Result<av::PublishedVisual>> publish_visual(VisualServices s, av::PublishVisualParams p) {
  // The cheap checks come before the turn lookup and any disk work.
  auto kept = checked_title(p);
  if (!kept) co_return fail(std::move(kept.error()));
  const std::string title = std::move(*kept);
  // An early way out that spares the decoding and the test run. It promises nothing for later: the
  // turn may end during the job, so the send below decides.
  if (!s.sessions->has_runtime(p.chat_id)) co_return fail(std::string(no_turn));
  const auto id = "v:" + boost::uuids::to_string(boost::uuids::random_generator()());
  auto assets = decode_visual_assets(p.assets);
  if (!assets) co_return fail(std::move(assets.error()));

  PublishJob job{id, std::move(p.script), std::move(*assets), s.uploads_dir, s.clock};
  // `mutable` lets the lambda move its job out, which means it can be run only once.
  auto work = [job = std::move(job)]() mutable { return publish_visual_job(std::move(job)); };
  // A failed test run, a failed write and a failed worker alike.
  auto checked = co_await rt::run_blocking(std::move(work));
  if (!checked) co_return fail(std::move(checked.error()));

  // Sent only after the job has succeeded, so the path in the event names a script already stored.
  const bool delivered = s.sessions->send_to_live_turn(
      p.chat_id, doc::AgentEvent(doc::event::Visual{id, checked->script_path.string(), title}));
  if (!delivered) {
    // The turn ended while the job ran: nothing stays published.
    auto removal = [folder = s.uploads_dir, id] { remove_published_visual(folder, id); };
    // Awaited, so the removal has been tried before the caller sees the refusal.
    co_await rt::run_blocking(std::move(removal));
    co_return fail(std::string(no_turn));
  }
  co_return av::PublishedVisual{id, title, checked->interactions, std::move(checked->printed)};
}

}  // namespace

Result<void> register_visual_methods(dispatch::MethodTableBuilder& table, VisualServices services) {
  // Without sessions the method is not added to the table, and that is no error.
  if (!services.sessions) return {};
  auto s = std::move(services);
  return table.add(api::Method::PublishVisual, dispatch::make_arm<av::PublishVisualParams>([s](av::PublishVisualParams p) {
                     return publish_visual(s, std::move(p));
                   }));
}

}  // namespace tessarin::engine::visuals
