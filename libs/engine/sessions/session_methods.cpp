/*
 * Builds four method-table arms over one shared set of services: the usage-limit resume, title
 * regeneration, and reading and changing the title settings. Each arm checks for the optional
 * services it needs when it is called, not when it is registered. A settings change passes through
 * set_title_settings first, and only the checked result reaches the title service or, without one,
 * the harness preferences.
 */
#include "engine/sessions/session_methods.hpp"

#include <algorithm>

#include "api/chats/chat_params.hpp"
#include "api/chats/command_params.hpp"
#include "api/harness/harness_params.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/title_regeneration.hpp"
#include "engine/sessions/workspace_link.hpp"

namespace tessarin::engine::sessions {

namespace {

// Agents whose adapters write no titles.
bool writes_no_titles(harness::HarnessKind kind) {
  using harness::HarnessKind;
  switch (kind) {
    case HarnessKind::Cursor:
    case HarnessKind::Devin:
    case HarnessKind::Grok:
    case HarnessKind::Hermes:
    case HarnessKind::Pi:
    case HarnessKind::Opencode:
    case HarnessKind::Antigravity:
      return true;
    // A kind not listed above passes as able to write titles, so a new agent whose adapter writes
    // none must be added there.
    default:
      return false;
  }
}

}  // namespace

rt::Awaitable<Result<harness::TitleSettings>> set_title_settings(harness::HarnessRegistry& harnesses,
                                                                 harness::TitleSettings wanted) {
  constexpr std::string_view refused = "Choose an enabled harness that supports title generation";
  // Starts empty and takes over only fields that passed a check. A request with neither harness
  // nor model therefore returns empty settings, which clears the choice.
  harness::TitleSettings next;
  if (!wanted.harness) {
    if (wanted.model) co_return fail("Choose a title harness before choosing a model");
  } else {
    const auto kind = *wanted.harness;
    if (writes_no_titles(kind)) co_return fail(std::string(refused));
    auto enabled = co_await harnesses.enabled_kinds();
    if (std::find(enabled.begin(), enabled.end(), kind) == enabled.end()) co_return fail(std::string(refused));
    next.harness = kind;
    // A model of blanks alone is dropped rather than refused: the harness is kept and no model is
    // set.
    if (wanted.model && !tessarin::text::trim(*wanted.model).empty()) next.model = wanted.model;
  }
  co_return next;
}

Result<void> register_session_methods(dispatch::MethodTableBuilder& table, SessionMethodServices services) {
  using dispatch::make_arm;
  // The arms share this one copy, which lives as long as the last arm holding it.
  auto s = std::make_shared<SessionMethodServices>(std::move(services));

  auto limit = make_arm<api::LimitResumeParams>(
      [s](api::LimitResumeParams params) -> rt::Awaitable<Result<api::LimitResumeReply>> {
        if (!s->sessions) co_return api::LimitResumeReply{false};
        // Cancel answers at once with whether there was something to cancel; the other action
        // waits for the resume, which can also fail with an error.
        if (params.action == api::LimitResumeAction::Cancel)
          co_return api::LimitResumeReply{s->sessions->cancel_limit_resume(params.chat_id)};
        auto resumed = co_await s->sessions->resume_limit_now(std::move(params.chat_id));
        if (!resumed) co_return std::unexpected(resumed.error());
        co_return api::LimitResumeReply{*resumed};
      });
  if (auto r = table.add(api::Method::LimitResume, std::move(limit)); !r) return r;

  auto regenerate = make_arm<api::ChatParams>(
      [s](api::ChatParams params) -> rt::Awaitable<Result<api::ChatTitleResult>> {
        if (!s->titles || !s->registry || !s->host) co_return fail(std::string(titles_unavailable));
        // The regeneration below holds a plain pointer to this link. It stays valid because both
        // live in this coroutine's frame until the awaited call is done.
        WorkspaceLink rows(s->registry);
        TitleRegeneration with{
            .guards = &s->titles->guards(),
            .registry = &rows,
            .read_messages = [host = s->host](std::string chat_id) -> rt::Awaitable<Result<ChatMessages>> {
              // Loading and reading the document may block, so it runs on the blocking pool; the
              // job owns its host pointer and chat id.
              auto read = [host, chat_id = std::move(chat_id)]() -> Result<ChatMessages> {
                auto chat = host->load_chat(chat_id);
                if (!chat) return std::unexpected(chat.error());
                return (*chat)->doc->read_messages();
              };
              co_return co_await rt::run_blocking(std::move(read));
            },
            .write_title = [titles = s->titles](std::string chat_id, doc::HarnessKind kind, std::string source_text,
                                                std::string cwd) {
              return titles->generate_chat_title(std::move(chat_id), kind, std::move(source_text), std::move(cwd));
            }};
        co_return co_await regenerate_chat_title(with, std::move(params.chat_id));
      });
  if (auto r = table.add(api::Method::RegenerateChatTitle, std::move(regenerate)); !r) return r;

  auto get_titles = make_arm([s] { return s->titles ? s->titles->settings() : s->harnesses->prefs().titles; });
  if (auto r = table.add(api::Method::GetTitleSettings, std::move(get_titles)); !r) return r;

  auto set_titles = make_arm<harness::TitleSettings>(
      [s](harness::TitleSettings wanted) -> rt::Awaitable<Result<harness::TitleSettings>> {
        auto next = co_await set_title_settings(*s->harnesses, std::move(wanted));
        if (!next) co_return std::unexpected(next.error());
        // With a title service the change ends here, and the reply is read back from the service.
        if (s->titles) {
          s->titles->set_settings(*next);
          co_return s->titles->settings();
        }
        // The whole preferences are read, changed in one field and set again, so the other
        // preferences keep their values.
        auto prefs = s->harnesses->prefs();
        prefs.titles = *next;
        s->harnesses->set_prefs(prefs);
        if (s->save_prefs) s->save_prefs(prefs);
        co_return s->harnesses->prefs().titles;
      });
  return table.add(api::Method::SetTitleSettings, std::move(set_titles));
}

}  // namespace tessarin::engine::sessions
