/*
 * Turns an incoming nudge into a stored job and reports whether that succeeded; the device room
 * calls it through the hook made by sink(), and a false answer withholds the acknowledgement.
 */
#include "engine/chat_rooms/nudge_admission.hpp"

#include "base/log/log.hpp"

namespace tessarin::engine::chat_rooms {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

bool NudgeAdmission::operator()(std::string_view chat_id) const {
  const std::string_view kind = chat_id == sync::DocsStore::all_docs ? sync::DocsStore::job_reconcile
                                                                      : sync::DocsStore::job_wake;
  auto recorded = store_->schedule_job(chat_id, kind);
  if (!recorded) {
    LOG_WARN(log_target, "nudge: durable admission failed; withholding ACK", {"chat", chat_id},
             {"error", recorded.error().text()});
    return false;
  }
  return true;
}

rpc::device_room::NudgeSink NudgeAdmission::sink() const {
  // Captures a copy, which shares the store, so the hook may outlive this object.
  return [admission = *this](std::string_view chat_id) { return admission(chat_id); };
}

}  // namespace tessarin::engine::chat_rooms
