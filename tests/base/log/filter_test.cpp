#include "base/log/filter.hpp"

#include <gtest/gtest.h>

namespace tessarin::log {
namespace {

struct MatchCase {
  const char* filter;
  Level level;
  const char* target;
  bool passes;
};

TEST(LogFilter, DirectivesDecideWhichEventsPass) {
  const MatchCase cases[] = {
      // A level alone applies to every target.
      {"info", Level::info, "rpc", true},
      {"info", Level::error, "rpc", true},
      {"info", Level::debug, "rpc", false},
      {"INFO", Level::info, "rpc", true},
      {"TrAcE", Level::trace, "rpc", true},
      {"off", Level::error, "rpc", false},
      // An empty filter, or one of empty directives, lets nothing through.
      {"", Level::error, "rpc", false},
      {" , ,", Level::error, "rpc", false},
      // Target directives match the target and what lies below it on "::".
      {"warn,crdt=debug", Level::debug, "crdt", true},
      {"warn,crdt=debug", Level::debug, "crdt::doc", true},
      {"warn,crdt=debug", Level::debug, "crdtx", false},
      {"warn,crdt=debug", Level::warn, "crdtx", true},
      {"warn,crdt=debug", Level::debug, "crd", false},
      {"warn,crdt=debug", Level::debug, "engine::crdt", false},
      // Only target directives: other targets get nothing.
      {"crdt=warn", Level::error, "rpc", false},
      {"crdt=warn", Level::warn, "crdt", true},
      // The most specific matching directive wins, in either order.
      {"info,crdt::doc=trace,crdt=off", Level::error, "crdt", false},
      {"info,crdt::doc=trace,crdt=off", Level::trace, "crdt::doc", true},
      {"info,crdt::doc=trace,crdt=off", Level::trace, "crdt::doc::text", true},
      {"info,crdt::doc=trace,crdt=off", Level::error, "crdt::docs", false},
      {"crdt=off,info", Level::error, "crdt", false},
      {"crdt=off,info", Level::info, "rpc", true},
      // A lowered target under a global level: the quick "every target" answer
      // must not let the lowered target through.
      {"error,crdt=off", Level::error, "crdt", false},
      {"info,crdt=warn", Level::info, "crdt", false},
      {"info,crdt=warn", Level::warn, "crdt", true},
      {"info,rpc=off", Level::error, "rpc::server", false},
      // A later directive for the same target replaces an earlier one.
      {"debug,info", Level::debug, "rpc", false},
      {"crdt=debug,crdt=error", Level::warn, "crdt", false},
      // Level names ignore case; targets do not.
      {"Crdt=off,info", Level::info, "crdt", true},
      {"crdt=WaRn", Level::info, "crdt", false},
      // Spaces around directives are ignored.
      {" info , rpc=debug ", Level::debug, "rpc", true},
      {" info , rpc=debug ", Level::debug, "engine", false},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter << ": " << filter.error().message();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes)
        << "filter \"" << c.filter << "\", level " << static_cast<int>(c.level) << ", target " << c.target;
  }
}

TEST(LogFilter, MalformedDirectivesAreRejected) {
  for (const char* text : {"loud", "info,loud", "rpc", "crdt=", "crdt=loud", "=info", "crdt=warn=x", "crdt[span]=info",
                           "crdt info", "info;crdt=warn", "cr\xc3\xa9" "dt=info", "\xff"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

TEST(LogFilter, ModeDefaultsApplyWhenTheVariableIsUnsetOrBad) {
  struct Case {
    std::optional<std::string_view> value;
    LogMode mode;
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      // Engine: info, with the CRDT library's targets at warn.
      {std::nullopt, LogMode::engine, Level::info, "rpc", true},
      {std::nullopt, LogMode::engine, Level::debug, "rpc", false},
      {std::nullopt, LogMode::engine, Level::info, "crdt", false},
      {std::nullopt, LogMode::engine, Level::info, "crdt::doc", false},
      {std::nullopt, LogMode::engine, Level::warn, "crdt::doc", true},
      {std::nullopt, LogMode::engine, Level::info, "crdtx", true},
      {"crdt=loud", LogMode::engine, Level::info, "rpc", true},
      {"crdt=loud", LogMode::engine, Level::info, "crdt", false},
      // Bridge: warn.
      {std::nullopt, LogMode::bridge, Level::info, "mcp", false},
      {std::nullopt, LogMode::bridge, Level::warn, "mcp", true},
      {"nonsense level", LogMode::bridge, Level::warn, "mcp", true},
      {"nonsense level", LogMode::bridge, Level::info, "mcp", false},
      // A value that parses replaces the default, even an empty one.
      {"", LogMode::engine, Level::error, "rpc", false},
      {"", LogMode::bridge, Level::error, "mcp", false},
      {"debug", LogMode::engine, Level::debug, "crdt", true},
      {"debug", LogMode::bridge, Level::debug, "mcp", true},
  };
  for (const auto& c : cases) {
    Filter filter = Filter::from_env(c.value, c.mode);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << "value " << (c.value ? std::string(*c.value) : "<unset>") << ", mode "
        << (c.mode == LogMode::engine ? "engine" : "bridge") << ", target " << c.target;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  struct Case {
    const char* filter;
    LevelFilter max;
  };
  for (const auto& c : {Case{"", LevelFilter::off}, Case{"off", LevelFilter::off}, Case{"warn", LevelFilter::warn},
                        Case{"warn,crdt=trace", LevelFilter::trace}, Case{"info,crdt=warn", LevelFilter::info},
                        Case{"trace,trace=off", LevelFilter::trace}}) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->max_level(), c.max) << c.filter;
  }
}

}  // namespace
}  // namespace tessarin::log
