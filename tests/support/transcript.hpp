// A chat's messages as the window keeps them, folded from the items of a
// WatchDocMessages stream (reset, upsert, append, remove), with the reads
// the tests and the benchmarks make of them.
//
// Header-only and free of any test framework; a plain value for one thread.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/text.hpp"
#include "base/json/value.hpp"

namespace tessarin::test {

struct Transcript {
  std::vector<std::string> order;
  std::map<std::string, json::Value> entries;

  void apply(const json::Value& item) {
    if (const auto* reset = item.find("reset")) {
      order.clear();
      entries.clear();
      for (const auto& entry : reset->as_array()) put(entry);
    }
    if (const auto* upserts = item.find("upsert"))
      for (const auto& up : upserts->as_array()) place(*up.find("entry"), up.find("after"));
    if (const auto* appends = item.find("append"))
      for (const auto& add : appends->as_array()) append(add);
    if (const auto* removes = item.find("remove"))
      for (const auto& id : removes->as_array()) {
        entries.erase(std::string(id.as_string()));
        std::erase(order, std::string(id.as_string()));
      }
  }
  // An upserted entry stands right after `after` (at the top when null).
  void place(const json::Value& entry, const json::Value* after) {
    auto id = std::string(entry.find("id")->as_string());
    std::erase(order, id);
    auto at = order.begin();
    if (after && after->is_string()) {
      auto before = std::find(order.begin(), order.end(), std::string(after->as_string()));
      at = before == order.end() ? order.end() : before + 1;
    }
    order.insert(at, id);
    entries[id] = entry;
  }
  void put(const json::Value& entry) {
    auto id = std::string(entry.find("id")->as_string());
    if (!entries.contains(id)) order.push_back(id);
    entries[id] = entry;
  }
  void append(const json::Value& add) {
    auto it = entries.find(std::string(add.find("entry")->as_string()));
    if (it == entries.end()) return;
    if (!it->second.is_object()) return;
    auto* parts = it->second.as_object().find("parts");
    if (!parts || !parts->is_array()) return;
    for (auto& part : parts->as_array()) {
      if (!part.is_object() || !part.find("id") || part.find("id")->as_string() != add.find("part")->as_string())
        continue;
      auto& fields = part.as_object();
      auto* text = fields.find("text");
      if (text && text->is_string()) text->as_string() += add.find("text")->as_string();
      else fields.set("text", *add.find("text"));
    }
  }

  std::vector<const json::Value*> with_role(std::string_view role) const {
    std::vector<const json::Value*> out;
    for (const auto& id : order) {
      const auto& entry = entries.at(id);
      if (entry.find("role") && entry.find("role")->as_string() == role) out.push_back(&entry);
    }
    return out;
  }
  // The first input part of an assistant reply that is not resolved yet (a
  // question or an approval the agent waits on); null when none is open.
  const json::Value* open_input() const {
    for (const auto* reply : with_role("assistant"))
      for (const auto& part : reply->find("parts")->as_array())
        if (part.find("kind")->as_string() == "input" && !(part.find("resolved") && part.find("resolved")->as_bool()))
          return &part;
    return nullptr;
  }
  static std::string status(const json::Value& entry) {
    const auto* s = entry.find("status");
    return s ? std::string(s->as_string()) : "complete";
  }
  static std::vector<std::string> part_kinds(const json::Value& entry) {
    std::vector<std::string> kinds;
    for (const auto& part : entry.find("parts")->as_array()) kinds.emplace_back(part.find("kind")->as_string());
    return kinds;
  }
  static std::string text_of(const json::Value& entry) {
    std::string out;
    for (const auto& part : entry.find("parts")->as_array())
      if (part.find("kind")->as_string() == "text") out += part.find("text")->as_string();
    return out;
  }
  std::string dump() const {
    std::string out;
    for (const auto& id : order) out += json::write(entries.at(id)) + "\n";
    return out;
  }
};

}  // namespace tessarin::test
