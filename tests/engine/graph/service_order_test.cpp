// The order of declared services: list order where needs do not decide,
// providers first where they do, and a clear refusal of what cannot open.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/service_order.hpp"

namespace tessarin::engine::graph {
namespace fake {
struct Db {};
struct Host {};
struct Self {};
struct Auth {};
struct Low {};
struct High {};
struct X {};
struct Y {};
struct Rows {};
struct Docs {};
struct Sessions {};
struct Commands {};
struct Number {
  int n = 0;
};
struct Text {
  std::string text;
};
struct Other {
  double d = 0;
};
// Notes its own end.
template <int N>
struct Noted {
  std::vector<int>* ends;
  ~Noted() { ends->push_back(N); }
};
}  // namespace fake

namespace {

using namespace fake;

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
       {{"store", {}, {handle<Db>()}},
        {"host", {handle<Db>()}, {handle<Host>()}},
        {"runs", {handle<Host>(), handle<Db>()}, {}}},
       {},
       {"store", "host", "runs"}},
      {"a service listed before its provider opens right after it",
       {{"x", {}, {}}, {"host", {handle<Db>()}, {}}, {"y", {}, {}}, {"store", {}, {handle<Db>()}}, {"z", {}, {}}},
       {},
       {"x", "y", "store", "host", "z"}},
      {"a handle of the start-up orders nothing", {{"a", {handle<Auth>()}, {}}, {"b", {}, {}}}, {handle<Auth>()}, {"a", "b"}},
      {"method needs order nothing",
       {{"low", {}, {handle<Low>()}, {handle<High>()}}, {"high", {handle<Low>()}, {handle<High>()}}},
       {},
       {"low", "high"}},
      {"a service needing what it provides itself", {{"a", {handle<Self>()}, {handle<Self>()}}}, {}, {"a"}},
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
       {{"a", {}, {handle<X>()}}, {"b", {handle<X>(), handle<Y>()}, {}}},
       {},
       "service `b` needs `graph::fake::Y`, which no service provides"},
      {"a missing method need",
       {{"a", {}, {}, {handle<Rows>()}}},
       {},
       "service `a` needs `graph::fake::Rows`, which no service provides"},
      {"two providers",
       {{"a", {}, {handle<X>()}}, {"b", {}, {handle<X>()}}},
       {},
       "`graph::fake::X` is provided by both service `a` and service `b`"},
      {"a provider shadowing the start-up",
       {{"a", {}, {handle<Auth>()}}},
       {handle<Auth>()},
       "`graph::fake::Auth` is provided by both the start-up and service `a`"},
      {"two services needing each other",
       {{"a", {handle<Y>()}, {handle<X>()}}, {"b", {handle<X>()}, {handle<Y>()}}},
       {},
       "services need each other in a cycle: `a` needs `b` needs `a`"},
      {"a longer cycle behind a service that can open",
       {{"free", {}, {}},
        {"docs", {handle<Commands>()}, {handle<Docs>()}},
        {"sessions", {handle<Docs>()}, {handle<Sessions>()}},
        {"commands", {handle<Sessions>()}, {handle<Commands>()}}},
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

TEST(ServiceScope, HandsOutOnlyWhatTheDeclarationNames) {
  ServiceDecl decl{.name = "svc", .needs = {handle<Number>()}, .provides = {handle<Text>()},
                   .method_needs = {handle<Other>()}};
  Handles handles;
  handles.put(std::make_shared<Number>(Number{7}));
  handles.put(std::make_shared<Other>(Other{0.5}));
  OpenFacts facts{.env = env::Environment::from({}), .clock = rt::system_clock()};

  ServiceScope open(decl, ServiceScope::Step::Open, handles, facts);
  EXPECT_EQ(open.need<Number>()->n, 7);
  open.provide(std::make_shared<Text>(Text{"made"}));
  EXPECT_EQ(handles.get<Text>()->text, "made");
  EXPECT_THROW((void)open.need<Other>(), UndeclaredHandle);
  EXPECT_THROW(open.provide(std::make_shared<Number>()), UndeclaredHandle);

  ServiceScope methods(decl, ServiceScope::Step::Methods, handles, facts);
  EXPECT_EQ(methods.need<Other>()->d, 0.5);
  EXPECT_EQ(methods.need<Text>()->text, "made");
  EXPECT_THROW(methods.provide(std::make_shared<Text>()), UndeclaredHandle);

  // The serve hook reads what the rows read, and provides nothing.
  ServiceScope serve(decl, ServiceScope::Step::Serve, handles, facts);
  EXPECT_EQ(serve.need<Other>()->d, 0.5);
  EXPECT_THROW(serve.provide(std::make_shared<Text>()), UndeclaredHandle);

  ServiceScope stop(decl, ServiceScope::Step::Stop, handles, facts);
  try {
    (void)stop.need<Other>();
    ADD_FAILURE() << "an undeclared read went through";
  } catch (const UndeclaredHandle& e) {
    EXPECT_STREQ(e.what(), "service `svc` reads `graph::fake::Other` without declaring it");
  }
}

TEST(Handles, ANullHandleCountsAsProvided) {
  Handles handles;
  handles.put(std::shared_ptr<Text>());
  EXPECT_TRUE(handles.has(handle<Text>()));
  EXPECT_EQ(handles.get<Text>(), nullptr);
  EXPECT_FALSE(handles.has(handle<Number>()));
  EXPECT_EQ(handle<std::shared_ptr<Text>>().name, "std::shared_ptr<graph::fake::Text>");
}

TEST(Handles, LetGoInTheReverseOfTheOrderProvided) {
  std::vector<int> ends;
  {
    Handles handles;
    handles.put(std::make_shared<Noted<2>>(Noted<2>{&ends}));
    handles.put(std::make_shared<Noted<1>>(Noted<1>{&ends}));
    handles.put(std::make_shared<Noted<3>>(Noted<3>{&ends}));
    ends.clear();  // the temporaries' ends
  }
  EXPECT_EQ(ends, (std::vector<int>{3, 1, 2}));
}

}  // namespace
}  // namespace tessarin::engine::graph
