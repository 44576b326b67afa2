#include "engine/error/engine_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "harness/adapter/harness_error.hpp"
#include "rpc/error.hpp"

namespace tessarin::engine {
namespace {

std::vector<std::string> causes_of(const Error& error) { return {error.causes().begin(), error.causes().end()}; }

// How the errors of the engine's building blocks read once they carry the
// failing area first (the base table covers the areas made of plain texts).
TEST(EngineErrors, TextPutsTheFailingAreaFirstAndChainsTheHeldErrors) {
  const struct {
    Error error;
    std::string text;
    std::vector<std::string> causes;
    ErrorKind kind;
  } cases[] = {
      {Error::store(StoreError{StoreError::Kind::Sqlite, "database is locked"}.to_error()),
       "store: sqlite: database is locked", {"sqlite: database is locked", "database is locked"}, ErrorKind::Store},
      {Error::store(StoreError::io("disk full").to_error()), "store: io: disk full", {"io: disk full", "disk full"},
       ErrorKind::Store},
      {Error(ErrorKind::Auth, rpc::AccessTokenError::signed_out().text()), "signed out", {}, ErrorKind::Auth},
      {Error(ErrorKind::Auth, rpc::AccessTokenError::unavailable("timeout").text()),
       "access token temporarily unavailable: timeout", {}, ErrorKind::Auth},
      {Error::harness(harness::HarnessError::message("agent program not found").to_error()),
       "harness: agent program not found", {"agent program not found"}, ErrorKind::Harness},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(causes_of(c.error), c.causes);
    EXPECT_EQ(c.error.kind(), c.kind);
  }
}

// The start-up steps that still fail through EngineError get exactly the
// base errors.
TEST(EngineErrors, TheOldWrapperBuildsTheBaseErrors) {
  EXPECT_EQ(EngineError(IoError::from_errno(ENOENT)).to_error(), Error::io(Error::os(ENOENT)));
  EXPECT_EQ(EngineError(IoError::from(Error::os(EACCES))).to_error(), Error::io(Error::os(EACCES)));
  const StoreError locked{StoreError::Kind::Sqlite, "database is locked"};
  EXPECT_EQ(EngineError(locked).to_error(), Error::store(locked.to_error()));
  EXPECT_EQ(fail_io(ENOSPC).error(), Error::io(Error::os(ENOSPC)));
  // A file helper's failure without a system code (a short write) is EIO.
  EXPECT_EQ(fail_io(Error("short write")).error(), Error::io(Error::os(EIO)));
  EXPECT_EQ(fail_io(Error::os(EROFS).context("saving")).error(), Error::io(Error::os(EROFS)));
}

TEST(EngineErrors, IoErrorKeepsTheSystemCodeAndPrintsItsCauseInTheReport) {
  auto error = EngineError(IoError::from_errno(EACCES)).to_error();
  EXPECT_EQ(error.code(), std::errc::permission_denied);
  EXPECT_EQ(error_report(error),
            "Error: io: Permission denied (os error 13)\n\nCaused by:\n    Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace tessarin::engine
