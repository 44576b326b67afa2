// The order of declared services: list order where needs do not decide,
// providers first where they do, and a clear refusal of what cannot open.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/service_order.hpp"

namespace tessarin::engine::graph {
namespace {

struct Fake {
  std::string_view name;
  std::vector<Handle> needs;
  std::vector<Handle> provides;
  std::vector<Handle> method_needs = {};
};

std::vector<ServiceDecl> decls_of(const std::vector<Fake>& fakes) {
  std::vector<ServiceDecl> out;
  for (const auto& f : fakes)
    out.push_back(ServiceDecl{.name = f.name, .needs = f.needs, .provides = f.provides, .method_needs = f.method_needs});
  return out;
}

TEST(ServiceOrder, OpensProvidersFirstAndKeepsTheListOrderElse) {
  struct Case {
    std::string name;
    std::vector<Fake> decls;
    std::vector<Handle> given;
    std::vector<std::string_view> order;
  };
  const std::vector<Case> cases = {
      {"no needs: the list order", {{"a", {}, {}}, {"b", {}, {}}, {"c", {}, {}}}, {}, {"a", "b", "c"}},
      {"needs agreeing with the list",
       {{"store", {}, {{"db"}}}, {"host", {{"db"}}, {{"host"}}}, {"runs", {{"host"}, {"db"}}, {}}},
       {},
       {"store", "host", "runs"}},
      {"a service listed before its provider opens right after it",
       {{"x", {}, {}}, {"host", {{"db"}}, {}}, {"y", {}, {}}, {"store", {}, {{"db"}}}, {"z", {}, {}}},
       {},
       {"x", "y", "store", "host", "z"}},
      {"a handle of the start-up orders nothing",
       {{"a", {{"auth"}}, {}}, {"b", {}, {}}},
       {{"auth"}},
       {"a", "b"}},
      {"method needs order nothing",
       {{"low", {}, {{"low"}}, {{"high"}}}, {"high", {{"low"}}, {{"high"}}}},
       {},
       {"low", "high"}},
      {"a service needing what it provides itself",
       {{"a", {{"self"}}, {{"self"}}}},
       {},
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decls = decls_of(c.decls);
    auto order = open_order(decls, c.given);
    ASSERT_TRUE(order) << order.error().message();
    std::vector<std::string_view> names;
    for (auto i : *order) names.push_back(decls[i].name);
    EXPECT_EQ(names, c.order);
  }
}

TEST(ServiceOrder, RefusesWhatCannotOpen) {
  struct Case {
    std::string name;
    std::vector<Fake> decls;
    std::vector<Handle> given;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a missing need",
       {{"a", {}, {{"x"}}}, {"b", {{"x"}, {"y"}}, {}}},
       {},
       "service `b` needs `y`, which no service provides"},
      {"a missing method need",
       {{"a", {}, {}, {{"rows"}}}},
       {},
       "service `a` needs `rows`, which no service provides"},
      {"two providers", {{"a", {}, {{"x"}}}, {"b", {}, {{"x"}}}}, {}, "`x` is provided by both service `a` and service `b`"},
      {"a provider shadowing the start-up",
       {{"a", {}, {{"auth"}}}},
       {{"auth"}},
       "`auth` is provided by both the start-up and service `a`"},
      {"two services needing each other",
       {{"a", {{"b"}}, {{"a"}}}, {"b", {{"a"}}, {{"b"}}}},
       {},
       "services need each other in a cycle: `a` needs `b` needs `a`"},
      {"a longer cycle behind a service that can open",
       {{"free", {}, {}}, {"docs", {{"commands"}}, {{"docs"}}}, {"sessions", {{"docs"}}, {{"sessions"}}},
        {"commands", {{"sessions"}}, {{"commands"}}}},
       {},
       "services need each other in a cycle: `docs` needs `commands` needs `sessions` needs `docs`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decls = decls_of(c.decls);
    auto order = open_order(decls, c.given);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().message(), c.message);
  }
}

inline constexpr Key<int> number_key{"number"};
inline constexpr Key<std::string> text_key{"text"};
inline constexpr Key<double> other_key{"other"};

TEST(ServiceScope, HandsOutOnlyWhatTheDeclarationNames) {
  ServiceDecl decl{.name = "svc", .needs = {number_key}, .provides = {text_key}, .method_needs = {other_key}};
  Handles handles;
  handles.put(number_key, std::make_shared<int>(7));
  handles.put(other_key, std::make_shared<double>(0.5));
  OpenFacts facts;

  ServiceScope open(decl, ServiceScope::Step::Open, handles, facts);
  EXPECT_EQ(*open.need(number_key), 7);
  open.provide(text_key, std::make_shared<std::string>("made"));
  EXPECT_EQ(*handles.get(text_key), "made");
  EXPECT_THROW((void)open.need(other_key), UndeclaredHandle);
  EXPECT_THROW(open.provide(number_key, std::make_shared<int>(1)), UndeclaredHandle);

  ServiceScope methods(decl, ServiceScope::Step::Methods, handles, facts);
  EXPECT_EQ(*methods.need(other_key), 0.5);
  EXPECT_EQ(*methods.need(text_key), "made");
  EXPECT_THROW(methods.provide(text_key, std::shared_ptr<std::string>()), UndeclaredHandle);

  ServiceScope stop(decl, ServiceScope::Step::Stop, handles, facts);
  EXPECT_THROW((void)stop.need(other_key), UndeclaredHandle);
  try {
    (void)stop.need(other_key);
  } catch (const UndeclaredHandle& e) {
    EXPECT_STREQ(e.what(), "service `svc` reads `other` without declaring it");
  }
}

TEST(Handles, ANullHandleCountsAsProvidedAndATypeMismatchReadsAsNone) {
  Handles handles;
  handles.put(text_key, std::shared_ptr<std::string>());
  EXPECT_TRUE(handles.has("text"));
  EXPECT_EQ(handles.get(text_key), nullptr);
  handles.put(number_key, std::make_shared<int>(3));
  constexpr Key<long> same_name{"number"};
  EXPECT_EQ(handles.get(same_name), nullptr);
  EXPECT_FALSE(handles.has("absent"));
}

}  // namespace
}  // namespace tessarin::engine::graph
