// The automation record's JSON form: defaults of missing keys, omissions on
// writing, tagged unions, the positional form and the refusals.
#include <gtest/gtest.h>

#include "api/automations/automation.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api::automations {
namespace {

// Pins the JSON codec of the automation record by exact text in both directions: small records are
// read into Automation, written again and compared. with_trigger wraps one trigger in an otherwise
// minimal record and triggers_of cuts the trigger list out of the rewritten one, so table rows
// show just the part under test. The refusal table reuses with_trigger and compares the start of
// the reading error. Because the comparisons are textual, a change in key order, in a default or
// in what is omitted shows up here.
constexpr std::string_view minimal = R"({"name":"n","projectId":"p","action":{"harness":"codex"}})";

TEST(AutomationRecordTest, AMinimalRecordReadsWithItsDefaultsAndWritesEveryAlwaysKey) {
  const Automation a = json::read<Automation>(minimal).value();
  EXPECT_EQ(a.id, "");
  EXPECT_TRUE(a.enabled);
  EXPECT_TRUE(a.triggers.empty());
  EXPECT_FALSE(a.preflight);
  // Comparing with Policy{} alone would still pass if a default changed in the struct, so the
  // literal numbers below pin the values themselves.
  EXPECT_EQ(a.policy, Policy{});
  EXPECT_EQ(a.policy.max_concurrent, 1U);
  EXPECT_EQ(a.policy.queue_depth, 5U);
  EXPECT_EQ(a.policy.max_runs_per_hour, 20U);
  EXPECT_EQ(a.policy.timeout_minutes, 60U);
  EXPECT_EQ(a.delivery.notify, Notify::Findings);
  EXPECT_TRUE(a.delivery.auto_archive_no_action);
  // One expectation covers both switches: the expression is false just when neither is set.
  EXPECT_FALSE(a.memory || a.allow_self_reschedule);
  EXPECT_EQ(a.action.kind, ActionKind::NewChat);
  EXPECT_EQ(a.action.checkout, CheckoutMode::Worktree);
  // The text fixes the key order too. Defaulted keys are written out, while the unset preflight,
  // promptFile and tools leave no key behind. The two 1970 times are what a record without
  // createdAt and updatedAt carries.
  EXPECT_EQ(json::write(a),
            R"({"id":"","name":"n","enabled":true,"projectId":"p","triggers":[],"action":{"kind":"new_chat",)"
            R"("harness":"codex","prompt":"","checkout":"worktree"},"policy":{"maxConcurrent":1,"queueDepth":5,)"
            R"("maxRunsPerHour":20,"timeoutMinutes":60,"catchUp":"latest"},"delivery":{"notify":"findings",)"
            R"("autoArchiveNoAction":true},"memory":false,"allowSelfReschedule":false,)"
            R"("createdAt":"1970-01-01T00:00:00Z","updatedAt":"1970-01-01T00:00:00Z"})");
}

struct RoundTrip {
  std::string label;
  std::string in;   // a record's JSON
  std::string out;  // what writing it back gives
};

// The trigger text is spliced in unparsed, so it must be one complete JSON value; a stray bracket
// would spoil the whole record and change which error comes back.
std::string with_trigger(std::string_view trigger) {
  return std::string(R"({"name":"n","projectId":"p","action":{"harness":"codex"},"triggers":[)") +
         std::string(trigger) + "]}";
}

// The result keeps the list's brackets, which is why the expected texts start with "[". find's
// result is dereferenced unchecked; that holds because triggers is written even when the list is
// empty.
std::string triggers_of(const std::string& record_json) {
  const json::Value v = json::to_value(json::read<Automation>(record_json).value());
  return json::write(*v.find("triggers"));
}

TEST(AutomationRecordTest, TriggersKeepTheirDefaultsAndOmissions) {
  // A missing key and an empty list can differ: a pr trigger without filters gains the three-value
  // association filter, but "filters":[] stays empty. Empty days and branches, in contrast, are
  // dropped on writing. Times are converted, so 10:30 at +01:00 becomes 09:30Z, and a fraction is
  // padded to three digits, .25 to .250.
  const std::vector<RoundTrip> cases = {
      {"pr without filters gets the association filter", R"({"kind":"pr","events":["opened"]})",
       R"([{"kind":"pr","events":["opened"],"filters":[{"field":"authorAssociation","op":"one_of",)"
       R"("value":["OWNER","MEMBER","COLLABORATOR"]}]}])"},
      {"pr with explicit empty filters keeps none", R"({"kind":"pr","events":["merged"],"filters":[]})",
       R"([{"kind":"pr","events":["merged"],"filters":[]}])"},
      {"schedule without tz is UTC", R"({"kind":"schedule","preset":"daily"})",
       R"([{"kind":"schedule","preset":"daily","tz":"UTC"}])"},
      {"tag anywhere in the object", R"({"preset":"hourly","minute":5,"kind":"schedule","days":[]})",
       R"([{"kind":"schedule","preset":"hourly","minute":5,"tz":"UTC"}])"},
      {"manual is the tag alone", R"({"kind":"manual","extra":[1,2]})", R"([{"kind":"manual"}])"},
      {"git keeps lists only when set", R"({"kind":"git","events":["tag_created"],"branches":[]})",
       R"([{"kind":"git","events":["tag_created"]}])"},
      {"at with an offset is written in UTC", R"({"kind":"schedule","preset":"once","at":"2025-03-04T10:30:00+01:00"})",
       R"([{"kind":"schedule","preset":"once","at":"2025-03-04T09:30:00Z","tz":"UTC"}])"},
      {"a fraction keeps its digits", R"({"kind":"schedule","preset":"once","at":"2025-03-04T09:30:00.25Z"})",
       R"([{"kind":"schedule","preset":"once","at":"2025-03-04T09:30:00.250Z","tz":"UTC"}])"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(triggers_of(with_trigger(c.in)), c.out);
  }
}

TEST(AutomationRecordTest, NestedRecordsKeepTheirRules) {
  // An explicit null must read like a missing key for the optional parts. The env keys are given
  // as B, A to show that writing sorts them.
  Automation a = json::read<Automation>(
                     R"({"name":"n","projectId":"p","action":{"harness":"codex"},"preflight":null,"promptFile":null,
                         "tools":[{"kind":"mcp","name":"t","command":"c","env":{"B":"2","A":"1"}}]})")
                     .value();
  EXPECT_FALSE(a.preflight);
  EXPECT_FALSE(a.prompt_file);
  const std::string written = json::write(a);
  // Searching for the bare word is enough, since no other key or value in this record contains it.
  EXPECT_EQ(written.find("preflight"), std::string::npos);
  EXPECT_EQ(written.find("promptFile"), std::string::npos);
  // ready was not in the input; its default is written along with the sorted env.
  EXPECT_NE(written.find(R"("tools":[{"kind":"mcp","name":"t","command":"c","env":{"A":"1","B":"2"},"ready":false}])"),
            std::string::npos);

  a = json::read<Automation>(
          R"({"name":"n","projectId":"p","action":{"harness":"codex"},"preflight":{"kind":"script","command":"x"}})")
          .value();
  // timeoutSecs and maxItems come from the defaults, as the input names just the kind and the
  // command.
  EXPECT_NE(json::write(a).find(R"("preflight":{"kind":"script","command":"x","timeoutSecs":60,"maxItems":10})"),
            std::string::npos);
  a = json::read<Automation>(
          R"({"name":"n","projectId":"p","action":{"harness":"codex"},"preflight":{"kind":"no_open_prs_matching"}})")
          .value();
  // Missing filters stay empty here, unlike those of a pr trigger, which get the association
  // filter. std::get also checks the tag: it throws if another alternative was read.
  EXPECT_TRUE(std::get<NoOpenPrsMatching>(*a.preflight).filters.empty());
}

struct Refusal {
  std::string label;
  std::string text;
  std::string error;  // the start of the reading error
};

TEST(AutomationRecordTest, RefusalsNameTheFault) {
  // Variant names are case-sensitive, so "Codex" is refused where "codex" reads. 256 is the first
  // minute beyond an unsigned byte. In the positional form the reported length need not be the
  // number of elements given: two elements yield 3, which matches the zero-based place of
  // projectId in the written key order, after enabled, which has a default.
  const std::vector<Refusal> cases = {
      {"missing name", R"({"projectId":"p","action":{"harness":"codex"}})", "missing field `name`"},
      {"missing action", R"({"name":"n","projectId":"p"})", "missing field `action`"},
      {"duplicate key", R"({"name":"n","name":"m","projectId":"p","action":{"harness":"codex"}})",
       "duplicate field `name`"},
      {"schedule without preset", with_trigger(R"({"kind":"schedule"})"), "missing field `preset`"},
      {"trigger without kind", with_trigger(R"({"preset":"daily"})"), "missing field `kind`"},
      {"unknown trigger kind", with_trigger(R"({"kind":"cronjob"})"), "unknown variant `cronjob`"},
      {"unknown catch-up", R"({"name":"n","projectId":"p","action":{"harness":"codex"},"policy":{"catchUp":"all"}})",
       "unknown variant `all`"},
      {"unknown harness", R"({"name":"n","projectId":"p","action":{"harness":"Codex"}})", "unknown variant `Codex`"},
      {"negative minute", with_trigger(R"({"kind":"schedule","preset":"hourly","minute":-1})"), "invalid value"},
      {"minute over u8", with_trigger(R"({"kind":"schedule","preset":"hourly","minute":256})"), "invalid value"},
      {"filter value of another type",
       with_trigger(R"({"kind":"pr","events":["opened"],"filters":[{"field":"title","op":"equals","value":3}]})"),
       "data did not match any variant of untagged enum FilterValue"},
      {"short positional form", R"(["id","name"])", "invalid length 3, expected struct Automation with 15 elements"},
      {"short positional filter",
       with_trigger(R"({"kind":"pr","events":["opened"],"filters":[["title","equals"]]})"),
       "invalid length 2, expected struct Filter with 3 elements"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = json::read<Automation>(std::string_view(c.text));
    // The error exists only if reading failed, so the test stops here rather than ask a successful
    // result for it.
    ASSERT_FALSE(read);
    // Just the prefix is compared, so a message may go on with further detail; the full message is
    // printed on a mismatch.
    EXPECT_EQ(read.error().message().substr(0, c.error.size()), c.error) << read.error().message();
  }
}

TEST(AutomationRecordTest, FilterValuesAndDisplayNames) {
  EXPECT_EQ(filter_value_texts(FilterValue{true}), std::vector<std::string>{"true"});
  EXPECT_EQ(filter_value_texts(FilterValue{std::string("x")}), std::vector<std::string>{"x"});
  // The expected vector needs its own parentheses, because the preprocessor would otherwise split
  // the macro's arguments at the comma inside the braces.
  EXPECT_EQ(filter_value_texts(FilterValue{std::vector<std::string>{"a", "b"}}), (std::vector<std::string>{"a", "b"}));
  // The display name is spelled like the enumerator, not like the JSON key authorAssociation.
  EXPECT_EQ(filter_field_display(FilterField::AuthorAssociation), "AuthorAssociation");
  EXPECT_EQ(filter_field_display(FilterField::Draft), "Draft");
}

}  // namespace
}  // namespace tessarin::api::automations
