#include "engine/automations/trigger_match.hpp"

#include <system_error>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/automations/admission.hpp"
#include "engine/automations/pr_filters.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::string_view log_target = "tessarin_engine::automations::triggers";

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const text::CodePoint cp = text::code_point_at(text, pos);
    out.push_back(cp.value);
    pos += cp.size;
  }
  return out;
}

bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  for (const std::string& p : patterns)
    if (glob_match(p, text)) return true;
  return false;
}

bool ref_wanted(const api::GitTrigger& trigger, const GitRefEvent& event) {
  switch (event.ref_kind) {
    case RefKind::Branch: return trigger.branches.empty() || any_glob(trigger.branches, event.name);
    case RefKind::Tag: return trigger.tags.empty() || any_glob(trigger.tags, event.name);
    // A remote branch only when a pattern names it: an empty list would
    // fire for every fetch of every remote.
    case RefKind::RemoteBranch: return any_glob(trigger.branches, event.name);
  }
  return false;
}

bool present(const std::optional<std::string>& text) { return text && !text::trim(*text).empty(); }

std::filesystem::path folder_form(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

bool glob_match(std::string_view pattern_text, std::string_view text_bytes) {
  const std::vector<char32_t> pattern = code_points(pattern_text);
  const std::vector<char32_t> text = code_points(text_bytes);
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || (pattern[p] != U'*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      star_text = t;
    } else if (star) {
      p = *star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool same_text(std::string_view a, std::string_view b) {
  return text::equals_ignoring_ascii_case(text::trim(a), text::trim(b));
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.empty() || b.empty()) return false;
  return folder_form(a) == folder_form(b);
}

std::vector<FiredEvent> git_trigger_events(const api::GitTrigger& trigger, const std::vector<GitRefEvent>& events,
                                           Timestamp now) {
  std::vector<FiredEvent> out;
  for (const GitRefEvent& event : events) {
    if (std::find(trigger.events.begin(), trigger.events.end(), event.kind) == trigger.events.end()) continue;
    if (!ref_wanted(trigger, event)) continue;
    FiredEvent fired;
    fired.vars.set("branch", event.name);
    fired.vars.set("sha", event.sha);
    fired.vars.set("ref", event.ref);
    std::string label = event.kind == api::GitEvent::TagCreated
                            ? "tag " + event.name + " created"
                            : event.name + " updated (" + std::string(text::first_chars(event.sha, 7)) + ")";
    fired.trigger = RunTrigger{.kind = TriggerKind::Git,
                               .event_id = "git:" + event.ref + ":" + event.sha,
                               .fired_at = proto::UtcTime{now},
                               .label = std::move(label)};
    fired.base_ref = event.sha;
    fired.watch_ref = event.ref;
    out.push_back(std::move(fired));
  }
  return out;
}

std::optional<FiredEvent> linear_trigger_event(const api::LinearTrigger& trigger, const LinearIssueInfo& issue,
                                               Timestamp now) {
  if (present(trigger.team)) {
    const bool by_key = issue.team_key && same_text(*trigger.team, *issue.team_key);
    const bool by_name = issue.team && same_text(*trigger.team, *issue.team);
    if (!by_key && !by_name) return std::nullopt;
  }
  if (present(trigger.project) && !(issue.project && same_text(*trigger.project, *issue.project)))
    return std::nullopt;
  for (const std::string& wanted : trigger.labels) {
    const bool found = std::any_of(issue.labels.begin(), issue.labels.end(),
                                   [&](const std::string& label) { return same_text(wanted, label); });
    if (!found) return std::nullopt;
  }
  FiredEvent fired;
  fired.vars.set("issue.identifier", issue.identifier);
  fired.vars.set("issue.title", issue.title);
  fired.vars.set("issue.url", issue.url);
  fired.vars.set("issue.team", issue.team.value_or(""));
  fired.vars.set("issue.teamKey", issue.team_key.value_or(""));
  fired.vars.set("issue.project", issue.project.value_or(""));
  fired.vars.set("issue.priority", issue.priority.value_or(""));
  std::string labels;
  for (const std::string& label : issue.labels) labels += (labels.empty() ? "" : ", ") + label;
  fired.vars.set("issue.labels", labels);
  add_section(fired.sections, "Linear issue " + issue.identifier + " title", issue.title);
  add_section(fired.sections, "Issue description", issue.description);
  if (issue.creator) add_section(fired.sections, "Created by", *issue.creator);
  const std::string label = issue.identifier + ": " + issue.title;
  fired.trigger = RunTrigger{.kind = TriggerKind::Linear,
                             .event_id = "linear:" + issue.id,
                             .fired_at = proto::UtcTime{now},
                             .label = std::string(text::first_chars(label, 80))};
  return fired;
}

rt::Awaitable<void> match_git_batch(std::shared_ptr<AutomationHost> host, batch::Git batch, Timestamp now) {
  for (const api::Automation& automation : host->store().active_automations()) {
    const std::optional<ProjectInfo> project = host->ops().project(automation.project_id);
    if (!project || !same_path(project->path, batch.repo)) continue;
    for (const api::Trigger& trigger : automation.triggers) {
      const auto* git = std::get_if<api::GitTrigger>(&trigger);
      if (!git) continue;
      for (FiredEvent& event : git_trigger_events(*git, batch.events, now)) {
        auto fired = co_await evaluate_event(host, automation, std::move(event));
        if (!fired)
          LOG_WARN(log_target, "git-triggered run failed to fire", {"automation", automation.id},
                   {"error", fired.error().message()});
      }
    }
  }
}

rt::Awaitable<void> match_linear_batch(std::shared_ptr<AutomationHost> host, batch::Linear batch, Timestamp now) {
  for (const api::Automation& automation : host->store().active_automations()) {
    for (const api::Trigger& trigger : automation.triggers) {
      const auto* linear = std::get_if<api::LinearTrigger>(&trigger);
      if (!linear) continue;
      for (const LinearIssueInfo& issue : batch.issues) {
        std::optional<FiredEvent> event = linear_trigger_event(*linear, issue, now);
        if (!event) continue;
        auto fired = co_await evaluate_event(host, automation, std::move(*event));
        if (!fired)
          LOG_WARN(log_target, "Linear-triggered run failed to fire", {"automation", automation.id},
                   {"error", fired.error().message()});
      }
    }
  }
}

}  // namespace tessarin::engine::automations

namespace tessarin::engine::automations {

std::vector<PullActivity> kept_pull_activities(const api::PrTrigger& trigger, const PullRequestInfo& pull) {
  const std::string prefix = trigger.command_prefix.value_or("/tessarin");
  const bool association_filter = std::any_of(trigger.filters.begin(), trigger.filters.end(), [](const api::Filter& f) {
    return f.field == api::FilterField::AuthorAssociation &&
           (f.op == api::FilterOp::Equals || f.op == api::FilterOp::OneOf);
  });
  std::vector<PullActivity> out;
  for (const PullActivity& activity : pull.activities) {
    const auto as_event = static_cast<api::PrEvent>(static_cast<std::uint8_t>(activity.kind));
    if (std::find(trigger.events.begin(), trigger.events.end(), as_event) == trigger.events.end()) continue;
    if ((activity.kind == PullActivityKind::CiFailed || activity.kind == PullActivityKind::CiPassed) && !pull.open)
      continue;
    if (activity.kind == PullActivityKind::CommentCommand) {
      if (!activity.detail) continue;
      std::string_view text = *activity.detail;
      while (!text.empty() && text::is_ascii_space(text.front())) text.remove_prefix(1);
      if (!text.starts_with(prefix)) continue;
      if (association_filter) {
        const std::string association = activity.author_association.value_or("");
        const bool trusted = text::equals_ignoring_ascii_case(association, "OWNER") ||
                             text::equals_ignoring_ascii_case(association, "MEMBER") ||
                             text::equals_ignoring_ascii_case(association, "COLLABORATOR");
        if (!trusted) continue;
      }
    }
    out.push_back(activity);
  }
  return out;
}

rt::Awaitable<void> match_pr_batch(std::shared_ptr<AutomationHost> host, batch::PullRequests batch, Timestamp now,
                                   RepoLookup repo_of) {
  for (const api::Automation& automation : host->store().active_automations()) {
    const bool watches_pulls = std::any_of(automation.triggers.begin(), automation.triggers.end(), [](const auto& t) {
      return std::holds_alternative<api::PrTrigger>(t);
    });
    const std::optional<ProjectInfo> project = host->ops().project(automation.project_id);
    if (!watches_pulls || !project || !repo_of) continue;
    const std::optional<std::string> repo = co_await repo_of(*project);
    if (!repo || *repo != batch.repo) continue;
    for (const api::Trigger& trigger : automation.triggers) {
      const auto* pr = std::get_if<api::PrTrigger>(&trigger);
      if (!pr) continue;
      for (const PullRequestInfo& pull : batch.pulls) {
        if (!pr_matches_filters(pr->filters, pull, batch.login)) continue;
        std::vector<PullActivity> kept = kept_pull_activities(*pr, pull);
        std::erase_if(kept, [&](const PullActivity& a) {
          auto seen = host->runs().event_seen(automation.id, a.id);
          return !seen || *seen;
        });
        if (kept.empty()) continue;
        const auto window = std::chrono::seconds{pr->coalesce_seconds.value_or(120)};
        host->pending_pulls().add(automation.id, batch.repo, pull, std::move(kept), now + window);
      }
    }
  }
  // A round follows the batch; the stored signal makes a second one follow it.
  host->wake();
}

rt::Awaitable<void> match_trigger_batch(std::shared_ptr<AutomationHost> host, TriggerBatch batch, Timestamp now,
                                        RepoLookup repo_of) {
  if (auto* git = std::get_if<batch::Git>(&batch)) co_await match_git_batch(host, std::move(*git), now);
  else if (auto* pulls = std::get_if<batch::PullRequests>(&batch))
    co_await match_pr_batch(host, std::move(*pulls), now, std::move(repo_of));
  else if (auto* linear = std::get_if<batch::Linear>(&batch)) co_await match_linear_batch(host, std::move(*linear), now);
}

}  // namespace tessarin::engine::automations
