/*
 * Checks a table of errors for their full message, their chain of causes and their kind. Store and
 * harness errors are converted and then wrapped by the factory of their area, which adds the
 * prefix and keeps the inner texts as causes. The two auth errors are built from plain text, so
 * they have neither prefix nor causes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "harness/adapter/harness_error.hpp"
#include "rpc/error.hpp"
#include "sync/store/store_error.hpp"

namespace tessarin::engine {
namespace {

using sync::StoreError;

std::vector<std::string> causes_of(const Error& error) { return {error.causes().begin(), error.causes().end()}; }

// How the errors of the engine's building blocks read once they carry the
// failing area first (the base table covers the areas made of plain texts).
TEST(DomainErrors, TextPutsTheFailingAreaFirstAndChainsTheHeldErrors) {
  // Causes run from the outermost inwards and leave out the message itself: "store: io: disk full"
  // holds "io: disk full", which holds "disk full".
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

}  // namespace
}  // namespace tessarin::engine
