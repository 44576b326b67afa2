#include "engine/automations/automation_chats.hpp"

#include <mutex>
#include <set>
#include <string>

namespace tessarin::engine::automations {
namespace {

struct Chats {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};

Chats& chats() {
  static Chats* all = new Chats;  // never destroyed: tasks may ask during exit
  return *all;
}

}  // namespace

void set_automation_chat(std::string_view chat_id, bool present) {
  Chats& c = chats();
  std::lock_guard lock(c.mutex);
  if (present) c.ids.emplace(chat_id);
  else if (auto it = c.ids.find(chat_id); it != c.ids.end()) c.ids.erase(it);
}

bool is_automation_chat(std::string_view chat_id) {
  Chats& c = chats();
  std::lock_guard lock(c.mutex);
  return c.ids.contains(chat_id);
}

}  // namespace tessarin::engine::automations
