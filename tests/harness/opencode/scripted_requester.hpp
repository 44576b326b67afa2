// A stand-in for the user: answers every question with the first of its
// labels the question offers (the first label when it offers none of them),
// and remembers the questions.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "harness/adapter/session.hpp"

namespace tessarin::harness::opencode {

class ScriptedRequester final : public UserInputRequester {
public:
  explicit ScriptedRequester(std::string label) : labels_{std::move(label)} {}
  explicit ScriptedRequester(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) override {
    auto [sender, receiver] = rt::oneshot<std::vector<doc::UserInputAnswer>>();
    std::vector<doc::UserInputAnswer> answers;
    for (const auto& q : questions) {
      auto offered = std::ranges::find_if(labels_, [&](const std::string& l) { return std::ranges::count(q.options, l) > 0; });
      answers.push_back({q.id, {offered != labels_.end() ? *offered : labels_.front()}});
    }
    {
      std::lock_guard lock(mutex_);
      for (auto& q : questions) asked_.push_back(std::move(q));
    }
    sender.send(std::move(answers));
    return std::move(receiver);
  }
  std::vector<doc::UserInputQuestion> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

private:
  std::vector<std::string> labels_;
  mutable std::mutex mutex_;
  std::vector<doc::UserInputQuestion> asked_;
};

}  // namespace tessarin::harness::opencode
