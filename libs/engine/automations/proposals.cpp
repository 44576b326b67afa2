#include "engine/automations/proposals.hpp"

#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/automations/validation.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

std::string new_change_id() {
  static thread_local boost::uuids::random_generator generate;
  std::string out = "chg_";
  for (unsigned char byte : generate()) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace

void json_merge_patch(json::Value& target, const json::Value& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::Value(json::Object{});
  json::Object& object = target.as_object();
  for (const json::Member& member : patch.as_object().entries) {
    if (member.value.is_null()) {
      std::erase_if(object.entries, [&](const json::Member& m) { return m.key == member.key; });
      continue;
    }
    json::Value* existing = object.find(member.key);
    if (!existing) {
      object.set(member.key, json::Value());
      existing = object.find(member.key);
    }
    json_merge_patch(*existing, member.value);
  }
}

Result<api::PendingChange> propose_change(AutomationHost& host, std::optional<std::string> automation_id,
                                          api::Automation proposed, std::optional<std::string> chat_id,
                                          std::optional<std::string> note) {
  const Timestamp now = host.now();
  if (automation_id) {
    const std::optional<api::Automation> existing = host.store().find(*automation_id);
    if (!existing) return fail("Automation not found");
    proposed.id = existing->id;
    proposed.created_at = existing->created_at;
  } else {
    proposed.id.clear();
  }
  if (auto valid = validate_automation(host.ops(), proposed, now); !valid) return fail(std::move(valid.error()));
  for (api::AutomationTool& tool : proposed.tools)
    for (auto& [key, value] : tool.env) value.clear();

  api::PendingChange change{.id = new_change_id(),
                            .automation_id = automation_id,
                            .proposed = std::move(proposed),
                            .requested_by_chat = std::move(chat_id),
                            .created_at = proto::UtcTime{now}};
  if (note) change.note = std::string(text::first_chars(*note, note_chars));
  auto saved = host.store().save([&](DefsFile& defs) -> Result<void> {
    if (change.automation_id)
      std::erase_if(defs.pending, [&](const PendingChange& c) { return c.automation_id == change.automation_id; });
    if (defs.pending.size() >= pending_limit) return fail("Too many changes are waiting for approval");
    defs.pending.push_back(change);
    return {};
  });
  if (!saved) return fail(std::move(saved.error()));
  host.ops().notice("Automation change to approve",
                    "An agent proposed changes to \xE2\x80\x9C" + change.proposed.name + "\xE2\x80\x9D");
  host.publish_view();
  return change;
}

Result<std::optional<api::Automation>> resolve_change(AutomationHost& host, std::string_view change_id, bool approve) {
  // Claimed under the definitions lock: a second approval finds nothing.
  std::optional<PendingChange> claimed;
  std::size_t position = 0;
  auto claim = host.store().save([&](DefsFile& defs) -> Result<void> {
    const auto it = std::find_if(defs.pending.begin(), defs.pending.end(),
                                 [&](const PendingChange& c) { return c.id == change_id; });
    if (it == defs.pending.end()) return fail("That change is no longer pending");
    position = static_cast<std::size_t>(it - defs.pending.begin());
    claimed = *it;
    defs.pending.erase(it);
    return {};
  });
  if (!claim) return fail(std::move(claim.error()));
  if (!approve) {
    host.publish_view();
    host.wake();
    return std::optional<api::Automation>();
  }
  auto saved = host.save_automation(claimed->proposed, true);
  if (!saved) {
    (void)host.store().save([&](DefsFile& defs) -> Result<void> {
      defs.pending.insert(defs.pending.begin() + static_cast<std::ptrdiff_t>(std::min(position, defs.pending.size())),
                          *claimed);
      return {};
    });
    host.publish_view();
    return fail(std::move(saved.error()));
  }
  return std::optional(std::move(*saved));
}

}  // namespace tessarin::engine::automations
