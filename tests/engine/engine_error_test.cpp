#include "engine/error/engine_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tessarin::engine {
namespace {

struct Case {
  EngineError error;
  std::string text;
  std::vector<std::string> causes;
  std::string_view variant;
};

TEST(EngineError, TextPutsTheFailingAreaFirstAndChainsTheHeldErrors) {
  const std::vector<Case> cases = {
      {StoreError{StoreError::Kind::Sqlite, "database is locked"}, "store: sqlite: database is locked",
       {"sqlite: database is locked", "database is locked"}, "Store"},
      {EngineError::other("engine assembly ended without a result"), "engine assembly ended without a result", {},
       "Other"},
      {AccessTokenError::signed_out(), "signed out", {}, "Token"},
      {AccessTokenError::unavailable("timeout"),
       "access token temporarily unavailable: timeout", {}, "Token"},
      {IoError::from_errno(ENOENT), "io: No such file or directory (os error 2)",
       {"No such file or directory (os error 2)"}, "Io"},
      {JournalError{JournalError::Kind::Json, "expected value at line 1 column 1"},
       "journal: json: expected value at line 1 column 1",
       {"json: expected value at line 1 column 1", "expected value at line 1 column 1"}, "Journal"},
      {HarnessError::message("agent program not found"), "harness: agent program not found", {"agent program not found"},
       "Harness"},
      {DocError{DocError::Kind::Schema, "chat has no turns"}, "doc: schema: chat has no turns",
       {"schema: chat has no turns"}, "Doc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.causes(), c.causes);
    EXPECT_EQ(c.error.variant_name(), c.variant);
    auto as_error = c.error.to_error();
    EXPECT_EQ(as_error.message(), c.text);
    EXPECT_EQ(std::vector<std::string>(as_error.causes().begin(), as_error.causes().end()), c.causes);
  }
}

TEST(EngineError, IoErrorKeepsTheSystemCodeAndPrintsItsCauseInTheReport) {
  auto error = EngineError(IoError::from_errno(EACCES)).to_error();
  EXPECT_EQ(error.code(), std::errc::permission_denied);
  EXPECT_EQ(error_report(error),
            "Error: io: Permission denied (os error 13)\n\nCaused by:\n    Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace tessarin::engine
