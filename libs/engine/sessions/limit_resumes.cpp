#include "engine/sessions/limit_resumes.hpp"

#include "base/fs/atomic_write.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"

namespace tessarin::engine::sessions {

namespace {

constexpr std::string_view log_target = "tessarin_engine::limit_resume";

using Records = std::map<std::string, LimitResumeRecord>;


}  // namespace

std::string limit_resumes_text(const Records& records) { return json::write(records, json::Format::Pretty); }

LimitResumes::LimitResumes(std::filesystem::path path) : path_(std::move(path)) {}

std::shared_ptr<LimitResumes> LimitResumes::load(std::filesystem::path path) {
  auto store = std::make_shared<LimitResumes>(path);
  // A chat id given twice: the later entry wins, as the parsed value keeps it.
  auto parse = [](std::string_view text) -> Result<Records> {
    auto value = json::parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return json::read<Records>(std::move(*value));
  };
  auto loaded = fs::load_state_file<Records>(path, ".unreadable", parse);
  // Moved out of the way of the next save, and kept.
  if (loaded.set_aside) {
    LOG_WARN(log_target,
             loaded.set_aside->unreadable ? "limit resumes unavailable: starting empty"
                                          : "unreadable limit resumes: starting empty",
             {"error", loaded.set_aside->reason.chain_text()});
    if (const auto& aside = loaded.set_aside->aside; !aside)
      LOG_WARN(log_target, "could not set the unreadable limit resumes aside",
               {"error", aside.error().code().message()});
    return store;
  }
  for (auto& [chat, record] : loaded.value) store->entries_.emplace(chat, LimitResumeEntry{.saved = std::move(record)});
  return store;
}

std::optional<LimitResumeEntry> LimitResumes::get(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(chat_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, LimitResumeEntry, std::less<>> LimitResumes::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::optional<LimitWait> LimitResumes::wait_of(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(chat_id);
  if (it == entries_.end() || it->second.saved.resuming_since || it->second.in_flight) return std::nullopt;
  return LimitWait{it->second.saved.resets_at, it->second.saved.state};
}

void LimitResumes::put(std::string chat_id, LimitResumeRecord record) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(chat_id), LimitResumeEntry{.saved = std::move(record)});
  save_locked();
}

bool LimitResumes::update(std::string_view chat_id, const std::function<bool(LimitResumeEntry&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(chat_id);
  if (it == entries_.end()) return false;
  auto before = it->second.saved;
  if (!change(it->second)) return false;
  if (!(before == it->second.saved)) save_locked();
  return true;
}

std::uint32_t LimitResumes::take(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(chat_id);
  if (it == entries_.end()) return 0;
  auto count = it->second.saved.resumes + 1;
  entries_.erase(it);
  save_locked();
  return count;
}

bool LimitResumes::remove_if(std::string_view chat_id, const std::function<bool(const LimitResumeEntry&)>& which) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(chat_id);
  if (it == entries_.end() || !which(it->second)) return false;
  entries_.erase(it);
  save_locked();
  return true;
}

void LimitResumes::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  save_locked();
}

bool LimitResumes::confirm_dispatch(std::string_view chat_id, std::uint64_t episode) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(chat_id);
  if (it == entries_.end() || it->second.episode != episode || it->second.in_flight) return false;
  it->second.dispatched = true;
  return true;
}

bool LimitResumes::save() {
  std::lock_guard lock(mutex_);
  return save_locked();
}

bool LimitResumes::save_locked() {
  Records records;
  for (const auto& [chat, entry] : entries_) records.emplace(chat, entry.saved);
  if (auto r = fs::write_file_atomic(path_, limit_resumes_text(records)); !r) {
    LOG_WARN(log_target, "saving limit resumes failed", {"error", r.error().chain_text()});
    return false;
  }
  return true;
}

}  // namespace tessarin::engine::sessions
