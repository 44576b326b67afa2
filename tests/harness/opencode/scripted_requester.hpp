// A stand-in for the user: answers every question with one label, and
// remembers the questions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "harness/adapter/session.hpp"

namespace tessarin::harness::opencode {

class ScriptedRequester final : public UserInputRequester {
public:
  explicit ScriptedRequester(std::string label) : label_(std::move(label)) {}
  AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) override {
    auto [sender, receiver] = rt::oneshot<std::vector<doc::UserInputAnswer>>();
    std::vector<doc::UserInputAnswer> answers;
    for (const auto& q : questions) answers.push_back({q.id, {label_}});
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
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<doc::UserInputQuestion> asked_;
};

}  // namespace tessarin::harness::opencode
