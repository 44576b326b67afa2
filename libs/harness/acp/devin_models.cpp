/*
 * Turns Devin's printed catalog into models a user can choose from, and turns a choice back into
 * Devin ids. `list_devin_models` runs the program and passes its output to `parse_catalog`, where
 * `read_families` checks the JSON and `qualify` splits each label into a key, a reasoning level
 * and a speed. Variants with equal keys are folded into one model, while "(lead + sidekick)" keys
 * are gathered under a single model named "fusion". `devin_selection` then searches the routes
 * built alongside those models, so models and routes must come from the same catalog.
 */
#include "harness/acp/devin_models.hpp"

#include <sys/wait.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/process/command.hpp"
#include "harness/process/output.hpp"

namespace tessarin::harness::acp {

namespace {

using R = ReasoningLevel;

// One printed entry with its types checked; a blank `uid` or `label` is still possible here and is
// refused by `parse_catalog`.
struct Variant {
  std::string uid;
  std::string label;
  std::optional<std::string> cost;
};
// `label` stays empty when the printed family label is absent or null, and the variants' whole
// labels then serve as qualifiers.
struct Family {
  std::string label;
  std::vector<Variant> variants;
};

HarnessError invalid(std::string_view why) { return HarnessError::protocol(fmt::format("invalid Devin model catalog: {}", why)); }

// A record as an object of named fields or an array of them in order.
const json::Value* field(const json::Value& record, std::string_view name, std::size_t index) {
  if (record.is_object()) return record.find(name);
  if (record.is_array() && index < record.as_array().size()) return &record.as_array()[index];
  // A scalar has no fields, so a variant printed as a bare number is reported as missing
  // `model_uid`.
  return nullptr;
}

// Walks the whole tree before any field is read, so a repeated name rejects the catalog even
// inside a field that nothing here uses.
bool has_repeats(const json::Value& value) {
  if (value.is_object()) {
    if (!value.as_object().repeats().empty()) return true;
    for (const auto& m : value.as_object().entries)
      if (has_repeats(m.value)) return true;
  } else if (value.is_array()) {
    for (const auto& e : value.as_array())
      if (has_repeats(e)) return true;
  }
  return false;
}

HarnessResult<std::vector<Family>> read_families(std::string_view printed) {
  auto parsed = json::parse(printed);
  if (!parsed) return harness_fail(invalid(parsed.error().message()));
  if (has_repeats(*parsed)) return harness_fail(invalid("duplicate field"));
  if (!parsed->is_object() && !parsed->is_array()) return harness_fail(invalid("expected a model list"));
  const auto* families = field(*parsed, "families", 0);
  if (families == nullptr) return harness_fail(invalid("missing field `families`"));
  if (!families->is_array()) return harness_fail(invalid("`families` is not an array"));
  std::vector<Family> out;
  for (const auto& f : families->as_array()) {
    if (!f.is_object() && !f.is_array()) return harness_fail(invalid("expected a family"));
    Family family;
    // Null counts as absent for the optional `family_label` and `cost_summary`; for the required
    // fields it is an error.
    if (const auto* label = field(f, "family_label", 0); label != nullptr && !label->is_null()) {
      if (!label->is_string()) return harness_fail(invalid("`family_label` is not a string"));
      family.label = label->as_string();
    }
    const auto* variants = field(f, "variants", 1);
    if (variants == nullptr) return harness_fail(invalid("missing field `variants`"));
    if (!variants->is_array()) return harness_fail(invalid("`variants` is not an array"));
    for (const auto& v : variants->as_array()) {
      const auto* uid = field(v, "model_uid", 0);
      const auto* label = field(v, "label", 1);
      if (uid == nullptr) return harness_fail(invalid("missing field `model_uid`"));
      if (label == nullptr) return harness_fail(invalid("missing field `label`"));
      if (!uid->is_string() || !label->is_string()) return harness_fail(invalid("expected a string"));
      Variant variant{uid->as_string(), label->as_string(), std::nullopt};
      if (const auto* cost = field(v, "cost_summary", 2); cost != nullptr && !cost->is_null()) {
        if (!cost->is_string()) return harness_fail(invalid("`cost_summary` is not a string"));
        variant.cost = cost->as_string();
      }
      family.variants.push_back(std::move(variant));
    }
    out.push_back(std::move(family));
  }
  return out;
}

// What a qualifier says once its level and speed words are taken out. `key` is what remains, and
// variants that share it are settings of the same model.
struct Qualified {
  std::string key;
  std::optional<R> level;
  bool fast = false;
};

std::string joined(const std::vector<std::string_view>& words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// "Pro High Thinking Fast" gives key "Pro", level High and fast set. Just the first level counts:
// "Max High" gives level Max and keeps "High" in the key.
Qualified qualifier_words(std::string_view text) {
  auto words = text::split_white_space(text);
  Qualified out;
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto w = words[i];
    const bool thinking_next = i + 1 < words.size() && words[i + 1] == "Thinking";
    // "No Thinking" is read as one unit and consumes both words; a "No" followed by anything else
    // stays in the key.
    if (!out.level && w == "No" && thinking_next) {
      out.level = R::Minimal;
      ++i;
      continue;
    }
    std::optional<R> level;
    if (w == "None" || w == "Minimal") level = R::Minimal;
    else if (w == "Low") level = R::Low;
    else if (w == "Medium") level = R::Medium;
    else if (w == "High") level = R::High;
    else if (w == "XHigh" || w == "X-High") level = R::Xhigh;
    else if (w == "Max") level = R::Max;
    if (level && !out.level) {
      out.level = level;
      // "Thinking" right after the level is dropped, so "High" and "High Thinking" share a key.
      // Without a level before it, the word is kept.
      if (thinking_next) ++i;
      continue;
    }
    if (w == "Fast") {
      out.fast = true;
      continue;
    }
    kept.push_back(w);
  }
  out.key = joined(kept);
  return out;
}

// For a pair, the level is taken from the lead and the speed from either side: "(Alpha High + Beta
// Medium Fast)" gives key "(Alpha + Beta Medium)", level High and fast set. The sidekick's own
// level stays in the key, so it makes a different sidekick.
Qualified qualify(std::string_view qualifier) {
  if (qualifier.size() >= 2 && qualifier.front() == '(' && qualifier.back() == ')') {
    auto inner = qualifier.substr(1, qualifier.size() - 2);
    auto plus = inner.find(" + ");
    if (plus != std::string_view::npos) {
      auto lead = qualifier_words(inner.substr(0, plus));
      auto side = text::split_white_space(inner.substr(plus + 3));
      if (!side.empty() && side.back() == "Fast") {
        side.pop_back();
        lead.fast = true;
      }
      lead.key = "(" + lead.key + " + " + joined(side) + ")";
      return lead;
    }
  }
  // Other text that opens with a parenthesis or holds a plus is kept whole: "(Preview High)"
  // becomes the key as it stands, with no level.
  if (!qualifier.empty() && (qualifier.front() == '(' || qualifier.find('+') != std::string_view::npos))
    return Qualified{std::string(qualifier), std::nullopt, false};
  return qualifier_words(qualifier);
}

struct Group {
  std::string key;
  std::string label;
  std::optional<std::string> cost;
  std::vector<RouteVariant> variants;
  // True once a variant has a level or is fast. Groups without either are never joined by later
  // variants.
  bool marked() const {
    return std::any_of(variants.begin(), variants.end(), [](const auto& v) { return v.level || v.fast; });
  }
};

std::vector<R> sorted_levels(std::vector<R> levels) {
  // `std::unique` removes only neighbouring equals, so the sort has to come first.
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  return levels;
}

ModelOption speed_option(std::string label) {
  return ModelOption{"speed", std::move(label), {{"standard", "Standard"}, {"fast", "Fast"}}, "standard"};
}

// Also guarantees the two parentheses and the " + " that `parse_catalog` relies on when it cuts
// the key apart.
bool is_pair_key(const std::string& key) {
  return key.size() >= 2 && key.front() == '(' && key.back() == ')' && key.find(" + ") != std::string::npos;
}

// The exit code and the signal number are meaningful only after their matching `WIF` test has
// passed.
std::string raw_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return "unknown exit";
}

}  // namespace

std::string slug(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : text) {
    const char lower = text::ascii_lower(c);
    const bool alnum = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (alnum) {
      // The dash is written when a later run starts, so there is none at either end: "Beta 4.5
      // (Low)" gives "beta-4-5-low". Bytes outside ASCII separate runs as punctuation does, and
      // text without letters or digits gives an empty string.
      if (!in_run && !out.empty()) out.push_back('-');
      out.push_back(lower);
    }
    in_run = alnum;
  }
  return out;
}

std::vector<std::string> route_uids(const DevinRoute& route) {
  std::vector<std::string> out;
  for (const auto& v : route.variants) out.push_back(v.model_uid);
  return out;
}

// `seen` and the pairing values span all families, while `groups` starts anew for each one. A
// single blank id or label fails the whole catalog.
HarnessResult<DevinCatalog> parse_catalog(std::string_view printed) {
  auto families = read_families(printed);
  if (!families) return harness_fail(std::move(families.error()));
  DevinCatalog catalog;
  std::vector<std::string> seen;
  std::vector<ModelOptionChoice> leads, sidekicks;
  std::vector<R> pairing_levels;
  bool pairing_fast = false;
  std::optional<std::string> pairing_label, pairing_description;
  for (const auto& family : *families) {
    std::vector<Group> groups;
    for (const auto& v : family.variants) {
      if (text::trim(v.uid).empty() || text::trim(v.label).empty())
        return harness_fail(HarnessError::protocol("invalid empty Devin model id or label"));
      // The first entry with a uid wins, across families too, so a uid belongs to one route and
      // `devin_selection` can stop at its first match.
      if (std::find(seen.begin(), seen.end(), v.uid) != seen.end()) continue;
      seen.push_back(v.uid);
      std::string_view label = v.label;
      std::string qualifier;
      // The family name is cut off only at a word boundary: in family "Nova", "Nova High" leaves
      // "High", but "Nova2 High" stays whole. The size test comes first so that the index stays in
      // range.
      if (label.starts_with(family.label) &&
          (label.size() == family.label.size() || label[family.label.size()] == ' '))
        qualifier = std::string(text::trim(label.substr(family.label.size())));
      else
        qualifier = std::string(text::trim(label));
      auto q = qualify(qualifier);
      RouteVariant rv{v.uid, q.fast, q.level};
      const bool marked = q.level || q.fast;
      // Joining needs an equal key and a level or speed on both sides, so two plain variants with
      // the same key remain separate models.
      auto joins = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
        if (g.key != q.key || !marked || !g.marked()) return false;
        // A pair variant joins even if its level and speed are already present, which keeps
        // several ids for one combination in the same route.
        if (q.key.find(" + ") != std::string::npos) return true;
        // Elsewhere each level and speed occurs once in a group: after "High" and "High Fast",
        // another "High" opens a second group.
        return std::none_of(g.variants.begin(), g.variants.end(),
                            [&](const RouteVariant& o) { return o.level == q.level && o.fast == q.fast; });
      });
      if (joins != groups.end()) {
        joins->variants.push_back(std::move(rv));
        continue;
      }
      Group group;
      group.key = q.key;
      // The label must not name one variant's setting, so it is rebuilt: family "Nova" with "Nova
      // Pro High" gives "Nova Pro". A variant without level or speed keeps its printed label.
      if (marked) {
        if (!family.label.empty() && !q.key.empty()) group.label = family.label + " " + q.key;
        else if (q.key.empty()) group.label = family.label;
        else group.label = v.label;
        if (group.label.empty()) group.label = v.label;
      } else {
        group.label = v.label;
      }
      // Taken from the variant that opens the group; the costs of those that join later are not
      // used.
      group.cost = v.cost;
      group.variants.push_back(std::move(rv));
      groups.push_back(std::move(group));
    }
    for (auto& group : groups) {
      std::vector<R> levels;
      for (const auto& v : group.variants)
        if (v.level) levels.push_back(*v.level);
      levels = sorted_levels(std::move(levels));
      const bool any_fast = std::any_of(group.variants.begin(), group.variants.end(), [](const auto& v) { return v.fast; });
      // "(Alpha + Beta Medium)" becomes lead "alpha" and sidekick "beta-medium", with the
      // unslugged text as labels. Such a group adds a route but no model of its own.
      if (is_pair_key(group.key)) {
        auto inner = std::string_view(group.key).substr(1, group.key.size() - 2);
        auto plus = inner.find(" + ");
        std::string lead_label(inner.substr(0, plus));
        std::vector<std::string_view> side_words;
        for (auto w : text::split_white_space(inner.substr(plus + 3)))
          if (w != "Thinking") side_words.push_back(w);
        const auto side_label = joined(side_words);
        DevinPair pair{slug(lead_label), slug(side_label)};
        // Choices are unique by slug, and the first label seen for a slug is the one shown.
        if (std::none_of(leads.begin(), leads.end(), [&](const auto& c) { return c.id == pair.lead; }))
          leads.push_back({pair.lead, lead_label});
        if (std::none_of(sidekicks.begin(), sidekicks.end(), [&](const auto& c) { return c.id == pair.sidekick; }))
          sidekicks.push_back({pair.sidekick, side_label});
        // A union over the pairs, so the combined model can list a level that a particular pair
        // lacks.
        pairing_levels.insert(pairing_levels.end(), levels.begin(), levels.end());
        pairing_fast = pairing_fast || any_fast;
        if (!pairing_label) pairing_label = family.label;
        if (!pairing_description && group.cost) pairing_description = group.cost;
        catalog.routes.push_back({group.variants, std::move(pair)});
        continue;
      }
      Model model;
      // The id is the first variant that is not fast, or the first of all if each is fast. It is a
      // real uid, which is how `devin_selection` finds the route again.
      auto plain = std::find_if(group.variants.begin(), group.variants.end(), [](const auto& v) { return !v.fast; });
      model.id = plain != group.variants.end() ? plain->model_uid : group.variants.front().model_uid;
      model.label = group.label;
      model.description = group.cost;
      model.reasoning_levels = levels;
      if (any_fast) model.options.push_back(speed_option("Speed"));
      catalog.models.push_back(std::move(model));
      catalog.routes.push_back({group.variants, std::nullopt});
    }
  }
  // Each pair fills both lists, so if `leads` has an entry, `sidekicks` has one too. Both front
  // entries come from the first pair, which makes the default combination one that exists.
  if (!leads.empty()) {
    Model fusion;
    fusion.id = "fusion";
    fusion.label = pairing_label.value_or("");
    fusion.description = pairing_description;
    fusion.reasoning_levels = sorted_levels(pairing_levels);
    fusion.options.push_back(ModelOption{"lead", "Lead", leads, leads.front().id});
    fusion.options.push_back(ModelOption{"sidekick", "Sidekick", sidekicks, sidekicks.front().id});
    if (pairing_fast) fusion.options.push_back(speed_option("Fast Mode"));
    auto adaptive = std::find_if(catalog.models.begin(), catalog.models.end(), [](const Model& m) { return m.id == "adaptive"; });
    // Goes right after the model with id "adaptive", or to the front when there is none.
    catalog.models.insert(adaptive == catalog.models.end() ? catalog.models.begin() : adaptive + 1, std::move(fusion));
  }
  if (catalog.models.empty()) return harness_fail(HarnessError::protocol("Devin returned an empty model catalog"));
  return catalog;
}

// "fusion" is looked up by its pair of options, any other model by uid. Each uid in a route
// matches, not just the one used as the model's id.
std::optional<DevinSelection> devin_selection(const std::vector<DevinRoute>& routes, const std::string& model,
                                              const doc::ModelOptions& options) {
  if (model == "fusion") {
    const auto pick = [&](std::string_view key) -> std::optional<std::string> {
      const auto* given = options.find(key);
      if (given != nullptr && given->is_string()) return given->as_string();
      return std::nullopt;
    };
    auto lead = pick("lead");
    auto sidekick = pick("sidekick");
    // A choice that is missing or not a string is filled from the first pair route, the same pair
    // that supplies the defaults in `parse_catalog`.
    for (const auto& route : routes) {
      if (!route.pair) continue;
      if (!lead) lead = route.pair->lead;
      if (!sidekick) sidekick = route.pair->sidekick;
      break;
    }
    // An empty optional never equals a string, so a catalog without pairs ends in no selection.
    for (const auto& route : routes)
      if (route.pair && lead == route.pair->lead && sidekick == route.pair->sidekick)
        return DevinSelection{route_uids(route), false, std::nullopt};
    return std::nullopt;
  }
  // The selection lists the uids of the whole route but takes speed and level from the matching
  // variant.
  for (const auto& route : routes)
    for (const auto& variant : route.variants)
      if (variant.model_uid == model) return DevinSelection{route_uids(route), variant.fast, variant.level};
  return std::nullopt;
}

// The lock is held until the return, across the child's run. Time spent waiting for it does not
// count against `limit`.
rt::Awaitable<HarnessResult<std::vector<Model>>> list_devin_models(std::filesystem::path executable,
                                                                  rt::Duration limit, DevinModelCache& cache,
                                                                  env::Environment env, const rt::Clock& clock) {
  // Read before the lock is taken, so that a caller can tell whether a result was fetched while it
  // waited. If one run ends at 3 s, a caller that began at 1 s reuses it, while one that begins at
  // 5 s runs the program again.
  const auto began = clock.now();
  auto guard = co_await cache.mutex.lock();
  if (cache.catalog && cache.fetched_at && *cache.fetched_at >= began) co_return cache.catalog->models;
  process::Command command(executable.string(), env);
  command.args = {"models", "list", "--format", "json"};
  process::set_search_path(command, executable.string(), env);
  // With no input attached, the program cannot sit waiting for someone to type.
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  auto child = process::spawn(command);
  if (!child) co_return harness_fail(HarnessError::io(std::move(child.error())));
  // A run past the limit is dropped, and its child with it.
  auto running = rt::with_timeout(clock, limit, process::collect_run(std::move(*child)));
  auto run = co_await std::move(running);
  if (!run) {
    if (rt::is_timeout(run.error())) co_return harness_fail(HarnessError::protocol("Devin model discovery timed out"));
    co_return harness_fail(HarnessError::io(std::move(run.error())));
  }
  // A run ended by a signal fails here as well. The error text is decoded leniently because the
  // program's output need not be valid UTF-8.
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0)
    co_return harness_fail(HarnessError::protocol(fmt::format("Devin models list failed ({}): {}", raw_status_text(run->status),
                                                              text::trim(text::decode_lossy(run->err)))));
  auto parsed = parse_catalog(run->out);
  // The cache is written only after a successful parse, so a failed run leaves the previous
  // catalog in place.
  if (!parsed) co_return harness_fail(std::move(parsed.error()));
  // Copied out before the catalog is moved into the cache.
  auto models = parsed->models;
  cache.catalog = std::move(*parsed);
  // Stamped at the end of the run, so callers that arrived during it see a time no earlier than
  // their own start.
  cache.fetched_at = clock.now();
  co_return models;
}

}  // namespace tessarin::harness::acp
