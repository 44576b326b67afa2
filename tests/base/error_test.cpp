#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tessarin {
namespace {

TEST(ErrorReport, PrintsMessageAlone) {
  EXPECT_EQ(error_report(Error("HOME not set")), "Error: HOME not set\n");
}

TEST(ErrorReport, OneCauseIsIndentedWithoutNumber) {
  auto error = Error("disk full").context("could not save the registry");
  EXPECT_EQ(error_report(error),
            "Error: could not save the registry\n"
            "\n"
            "Caused by:\n"
            "    disk full\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
  auto error = Error("connection refused").context("rpc listener").context("engine start");
  EXPECT_EQ(error_report(error),
            "Error: engine start\n"
            "\n"
            "Caused by:\n"
            "    0: rpc listener\n"
            "    1: connection refused\n");
}

TEST(ErrorReport, LaterLinesOfACauseAreIndented) {
  auto one = Error("first\nsecond").context("outer");
  EXPECT_EQ(error_report(one), "Error: outer\n\nCaused by:\n    first\n    second\n");
  auto many = Error("a\nb").context("middle").context("outer");
  EXPECT_EQ(error_report(many),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: a\n       b\n");
}

TEST(Error, CausedByAppendsTheInnerChain) {
  auto inner = Error("root").context("inner");
  auto error = Error("outer").caused_by(inner);
  ASSERT_EQ(error.causes().size(), 2u);
  EXPECT_EQ(error.chain_text(), "outer: inner: root");
}

TEST(Error, OsErrorsKeepTheirCodeThroughContext) {
  auto error = Error::os(ENOENT).context("reading state.json");
  EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(error.causes().front(), "No such file or directory (os error 2)");
}

TEST(Error, TravelsInExpected) {
  auto parse = [](int x) -> Result<int> {
    if (x < 0) return fail("negative");
    return x * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  EXPECT_EQ(parse(-1).error().message(), "negative");
}

}  // namespace
}  // namespace tessarin
