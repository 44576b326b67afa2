// The questions an agent puts to the user and the user's answers: one
// `UserInputQuestion` per question (with a `UserInputOptionDetail` per
// offered option where the agent describes them) and one `UserInputAnswer`
// per answered question.
//
// Plain values, safe to read from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::doc {

struct UserInputOptionDetail {
  std::optional<std::string> description;
  std::optional<std::string> preview;
  friend bool operator==(const UserInputOptionDetail&, const UserInputOptionDetail&) = default;
};
TESSARIN_JSON_RECORD(UserInputOptionDetail, "UserInputOptionDetail",
  (description, "description", default_absent),
  (preview, "preview", default_absent));

struct UserInputQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<std::string> options;
  bool multi_select = false;
  std::optional<std::string> prefill;
  bool multiline = false;
  std::vector<UserInputOptionDetail> option_details;
  friend bool operator==(const UserInputQuestion&, const UserInputQuestion&) = default;
};
TESSARIN_JSON_RECORD(UserInputQuestion, "UserInputQuestion",
  (id, "id", required),
  (header, "header", required),
  (question, "question", required),
  (options, "options", required),
  (multi_select, "multiSelect", defaulted),
  (prefill, "prefill", default_absent),
  (multiline, "multiline", defaulted),
  (option_details, "optionDetails", defaulted, skip_default));

struct UserInputAnswer {
  std::string question_id;
  std::vector<std::string> labels;
  friend bool operator==(const UserInputAnswer&, const UserInputAnswer&) = default;
};
TESSARIN_JSON_RECORD(UserInputAnswer, "UserInputAnswer",
  (question_id, "questionId", required),
  (labels, "labels", required));

}  // namespace tessarin::doc
