#include "engine/workspace/chat_items.hpp"

#include <algorithm>

#include "base/json/codec.hpp"

namespace tessarin::engine::workspace {

json::Value ChatItems::operator()(const ChatList& list) {
  refresh(list);
  json::Array out;
  out.reserve(rows_.size());
  for (auto& row : rows_) {
    if (!row.value) row.value = json::to_value(row.chat);
    out.push_back(*row.value);
  }
  return json::Value(std::move(out));
}

rpc::PreparedOk ChatItems::prepare(const ChatList& list) {
  refresh(list);
  std::size_t size = 2 + (rows_.empty() ? 0 : rows_.size() - 1);
  for (auto& row : rows_) {
    if (!row.text) row.text = json::write(row.chat);
    size += row.text->size();
  }
  return rpc::PreparedOk::build_item(size, [&](char* out) {
    *out++ = '[';
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (i > 0) *out++ = ',';
      out = std::copy(rows_[i].text->begin(), rows_[i].text->end(), out);
    }
    *out = ']';
  });
}

// The rows of `list`, each kept from the last item when its chat is
// unchanged; the list and the rows are in id order, so one walk pairs them.
// An id out of order only costs its row being built again.
void ChatItems::refresh(const ChatList& list) {
  std::vector<Row> next;
  next.reserve(list->size());
  auto old = rows_.begin();
  for (const auto& chat : *list) {
    while (old != rows_.end() && old->chat.id < chat.id) ++old;
    if (old != rows_.end() && old->chat == chat) next.push_back(std::move(*old++));
    else next.push_back(Row{chat, std::nullopt, std::nullopt});
  }
  rows_ = std::move(next);
}

}  // namespace tessarin::engine::workspace
