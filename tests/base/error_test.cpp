/*
 * Checks how an error builds up its message, causes, kind and system code, and how the report
 * prints them. Adding context puts a new message in front and moves the old one to the head of the
 * causes, while the area constructors put a prefix before the text and, when given another error,
 * keep that error's chain as causes. Kind and code travel along the chain, so a caller can still
 * test for them after several layers of wrapping. Equality and passage through Result are covered
 * at the end.
 */
#include "base/error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin {
namespace {

TEST(ErrorReport, PrintsMessageAlone) {
  EXPECT_EQ(error_report(Error("HOME not set")), "Error: HOME not set\n");
}

TEST(ErrorReport, OneCauseIsIndentedWithoutNumber) {
  // After context, "disk full" is no longer the message but the only cause. A single cause is
  // printed without a number.
  auto error = Error("disk full").context("could not save the registry");
  EXPECT_EQ(error_report(error),
            "Error: could not save the registry\n"
            "\n"
            "Caused by:\n"
            "    disk full\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
  // Each context call goes in front, so the last one added is the headline, and number 0 is the
  // cause nearest to it, not the root.
  auto error = Error("connection refused").context("rpc listener").context("engine start");
  EXPECT_EQ(error_report(error),
            "Error: engine start\n"
            "\n"
            "Caused by:\n"
            "    0: rpc listener\n"
            "    1: connection refused\n");
}

TEST(ErrorReport, LaterLinesOfACauseAreIndented) {
  // Later lines line up with the cause's first line: four spaces without a number, seven with one,
  // since "1: " takes three more columns.
  auto one = Error("first\nsecond").context("outer");
  EXPECT_EQ(error_report(one), "Error: outer\n\nCaused by:\n    first\n    second\n");
  auto many = Error("a\nb").context("middle").context("outer");
  EXPECT_EQ(error_report(many),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: a\n       b\n");
}

TEST(ErrorReport, AnIoErrorKeepsTheSystemCodeAndPrintsTheSystemTextAsItsCause) {
  // Error::io copies the inner message behind its prefix and also keeps the inner error as a
  // cause, so the report shows the system text twice.
  auto error = Error::io(Error::os(EACCES));
  EXPECT_EQ(error.code(), std::errc::permission_denied);
  EXPECT_EQ(error_report(error),
            "Error: io: Permission denied (os error 13)\n\nCaused by:\n    Permission denied (os error 13)\n");
}

TEST(Error, CausedByAppendsTheInnerChain) {
  auto inner = Error("root").context("inner");
  // caused_by adds the inner message first and then the inner causes, which makes two entries
  // here. chain_text joins the message and the causes with ": ".
  auto error = Error("outer").caused_by(inner);
  ASSERT_EQ(error.causes().size(), 2u);
  EXPECT_EQ(error.chain_text(), "outer: inner: root");
}

TEST(Error, OsErrorsKeepTheirCodeThroughContext) {
  auto error = Error::os(ENOENT).context("reading state.json");
  // Comparing with std::errc goes by meaning, not by category, so this holds for a generic or a
  // system code alike.
  EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(error.causes().front(), "No such file or directory (os error 2)");
}

// Copies the causes into a vector so that they compare directly with a row's expected list.
std::vector<std::string> causes_of(const Error& error) { return {error.causes().begin(), error.causes().end()}; }

// The category is spelled out because two error_code values are equal only when both number and
// category match.
std::error_code generic(int errnum) { return {errnum, std::generic_category()}; }

TEST(Error, AreaConstructorsGiveTheEngineTextsKindsAndChains) {
  // Rows built from text or an errno have no causes, while rows that wrap an Error gain its
  // message and then its causes. For example, store(sqlite(Error("database is locked"))) has two
  // causes, but store(io(ENOSPC)) has one, because io(ENOSPC) has none of its own. An empty code
  // in a row means that the error must report no system code.
  const struct {
    Error error;
    std::string message;
    std::vector<std::string> causes;
    ErrorKind kind;
    std::error_code code;
  } cases[] = {
      {Error("engine assembly ended without a result"), "engine assembly ended without a result", {},
       ErrorKind::General, {}},
      {Error::os(ENOENT), "No such file or directory (os error 2)", {}, ErrorKind::Io, generic(ENOENT)},
      {Error::io(ENOENT), "io: No such file or directory (os error 2)", {}, ErrorKind::Io, generic(ENOENT)},
      // The code is kept as given, category and all.
      {Error::io(std::error_code(EACCES, std::system_category())), "io: Permission denied (os error 13)", {},
       ErrorKind::Io, std::error_code(EACCES, std::system_category())},
      {Error::io("No such file or directory", generic(ENOENT)), "io: No such file or directory", {}, ErrorKind::Io,
       generic(ENOENT)},
      {Error::io(Error::os(EACCES)), "io: Permission denied (os error 13)", {"Permission denied (os error 13)"},
       ErrorKind::Io, generic(EACCES)},
      // What a file step shows for a helper's failure without a system code
      // (a short write): EIO, or the helper's own text when kept as is.
      {Error::io(Error::os(EIO)), "io: Input/output error (os error 5)", {"Input/output error (os error 5)"},
       ErrorKind::Io, generic(EIO)},
      {Error::io(Error("short write")), "io: short write", {"short write"}, ErrorKind::Io, {}},
      {Error::json(Error("expected value at line 1 column 1")), "json: expected value at line 1 column 1",
       {"expected value at line 1 column 1"}, ErrorKind::Json, {}},
      {Error::crdt(Error("truncated").context("decode error")), "crdt: decode error", {"decode error", "truncated"},
       ErrorKind::Crdt, {}},
      {Error::schema("chat has no turns"), "schema: chat has no turns", {}, ErrorKind::Schema, {}},
      {Error::doc("crdt: decode error"), "doc: crdt: decode error", {}, ErrorKind::Doc, {}},
      {Error::doc(Error::schema("chat has no turns")), "doc: schema: chat has no turns",
       {"schema: chat has no turns"}, ErrorKind::Doc, {}},
      {Error::store("the chat's changes could not be saved"), "store: the chat's changes could not be saved", {},
       ErrorKind::Store, {}},
      {Error::store(Error::sqlite(Error("database is locked"))), "store: sqlite: database is locked",
       {"sqlite: database is locked", "database is locked"}, ErrorKind::Store, {}},
      // A wrapped error's code stays the chain's code.
      {Error::store(Error::io(ENOSPC)), "store: io: No space left on device (os error 28)",
       {"io: No space left on device (os error 28)"}, ErrorKind::Store, generic(ENOSPC)},
      {Error::journal(Error::json(Error("expected value at line 1 column 1"))),
       "journal: json: expected value at line 1 column 1",
       {"json: expected value at line 1 column 1", "expected value at line 1 column 1"}, ErrorKind::Journal, {}},
      {Error::harness(Error("agent program not found")), "harness: agent program not found",
       {"agent program not found"}, ErrorKind::Harness, {}},
      {Error::git("fatal: not a git repository"), "git: fatal: not a git repository", {}, ErrorKind::Git, {}},
      // The caller's mistake and a coded refusal carry no area: the RPC
      // answer puts its own prefix before them.
      {Error::bad_params("harness is required"), "harness is required", {}, ErrorKind::BadParams, {}},
      {Error::capability("pull_requests.timeout"), "pull_requests.timeout", {}, ErrorKind::Capability, {}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since all rows share the same expectations.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(causes_of(c.error), c.causes);
    EXPECT_EQ(c.error.kind(), c.kind) << kind_name(c.error.kind());
    // This is the strict comparison, category included. It tells the row given a system_category
    // code from the rows with generic ones.
    EXPECT_EQ(c.error.code(), c.code);
  }
}

// General acts as "no kind yet": such an error takes the kind of what caused it. A specific kind
// is kept, so a Doc error caused by an Io error stays Doc, and two General errors stay General.
TEST(Error, KindSurvivesContextAndAGeneralErrorTakesItsCausesKind) {
  EXPECT_EQ(Error::io(ENOENT).context("reading state.json").kind(), ErrorKind::Io);
  EXPECT_EQ(Error("outer").caused_by(Error::git("fatal: bad revision")).kind(), ErrorKind::Git);
  EXPECT_EQ(Error::doc("refused").caused_by(Error::os(EIO)).kind(), ErrorKind::Doc);
  EXPECT_EQ(Error("outer").caused_by(Error("inner")).kind(), ErrorKind::General);
}

TEST(Error, ErrorsOfDifferentKindsWithTheSameTextDiffer) {
  EXPECT_EQ(Error::io(ENOENT), Error::io(ENOENT));
  // Message and causes are the same on both sides, so only the kind can make them differ.
  EXPECT_NE(Error(ErrorKind::Io, "io: disk"), Error("io: disk"));
}

TEST(Error, TravelsInExpected) {
  // The return type has to be written out: the two return statements have different types, and the
  // lambda could not deduce one from them.
  auto parse = [](int x) -> Result<int> {
    if (x < 0) return fail("negative");
    return x * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  EXPECT_EQ(parse(-1).error().message(), "negative");
}

}  // namespace
}  // namespace tessarin
