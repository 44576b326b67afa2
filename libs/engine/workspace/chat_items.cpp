#include "engine/workspace/chat_items.hpp"

#include <algorithm>

#include "base/json/codec.hpp"

namespace tessarin::engine::workspace {

// The rows of `list`, each kept from the last item when its shared record is
// the same; the list and the rows are in id order, so one walk pairs them.
// An id out of order only costs its row being built again.
json::Value ChatItems::operator()(const ChatList& list) {
  std::vector<Row> next;
  next.reserve(list->size());
  auto old = rows_.begin();
  for (const auto& chat : list->shared()) {
    while (old != rows_.end() && old->chat->record().id < chat->record().id) ++old;
    if (old != rows_.end() && old->chat == chat) next.push_back(std::move(*old++));
    else next.push_back(Row{chat, json::to_value(chat->record())});
  }
  rows_ = std::move(next);
  json::Array out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.push_back(row.value);
  return json::Value(std::move(out));
}

rpc::PreparedOk ChatItems::prepare(const ChatList& list) {
  const auto chats = list->shared();
  std::size_t size = 2 + (chats.empty() ? 0 : chats.size() - 1);
  for (const auto& chat : chats) size += chat->text().size();
  return rpc::PreparedOk::build_item(size, [&](char* out) {
    *out++ = '[';
    bool first = true;
    for (const auto& chat : chats) {
      if (!first) *out++ = ',';
      first = false;
      const auto& text = chat->text();
      out = std::copy(text.begin(), text.end(), out);
    }
    *out = ']';
  });
}

}  // namespace tessarin::engine::workspace
