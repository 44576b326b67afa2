/*
 * Runs the shim once with the argument "models", collects its output and turns the JSON lines in
 * it into model records. The probe hands the text and the raw wait status to the parser, which
 * splits the text into frames and picks the one that decides the outcome. Each catalog item then
 * passes through nested readers: model, option, choice. A reader returns nothing for an entry it
 * cannot use, and its caller leaves that entry out and keeps the rest.
 */
#include "harness/cursor/catalog.hpp"

#include <sys/wait.h>

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/errors.hpp"
#include "base/text/utf8.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/exit_status.hpp"
#include "harness/process/output.hpp"

namespace tessarin::harness::cursor {

namespace {

// The first variant marked isDefault, or null.
const json::Value& default_variant(const json::Value& item) {
  // Returned by reference, so the null value must outlive the call. Callers test for an object
  // before reading the result, which covers this case.
  static const json::Value none;
  if (const auto* variants = json::array_member(item, "variants"))
    for (const auto& v : variants->as_array())
      if (const auto* d = v.is_object() ? v.find("isDefault") : nullptr; d && d->is_bool() && d->as_bool()) return v;
  return none;
}

std::vector<json::Value> frames_of(std::string_view out) {
  std::vector<json::Value> frames;
  // The views below point into this decoded copy, so it must live until the loop ends.
  const auto text = text::decode_lossy(out);
  std::string_view rest(text);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    // A last line without a newline is still read, after which the rest becomes empty and ends the
    // loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Lines that are not JSON objects are skipped, so other text printed between frames does no
    // harm, and later code may look up members without checking the type.
    if (auto parsed = json::parse(line); parsed && parsed->is_object()) frames.push_back(std::move(*parsed));
  }
  return frames;
}

bool is_event(const json::Value& frame, std::string_view name) {
  const auto* ev = frame.find("ev");
  return ev && ev->is_string() && ev->as_string() == name;
}

}  // namespace

// An entry without a usable "value" gives nothing; a missing display name is replaced by the id.
std::optional<ModelOptionChoice> choice_from_cursor_value(const json::Value& value) {
  const auto* id = json::nonempty_string_member(value, "value");
  if (!id) return std::nullopt;
  const auto* label = json::nonempty_string_member(value, "displayName");
  return ModelOptionChoice{*id, label ? *label : *id};
}

std::optional<ModelOption> option_from_cursor_parameter(const json::Value& parameter,
                                                        const json::Value& default_params) {
  const auto* id = json::nonempty_string_member(parameter, "id");
  if (!id) return std::nullopt;
  const auto* label = json::nonempty_string_member(parameter, "displayName");
  ModelOption option{*id, label ? *label : *id, {}, {}};
  if (const auto* values = json::array_member(parameter, "values"))
    for (const auto& v : values->as_array())
      if (auto choice = choice_from_cursor_value(v)) option.choices.push_back(std::move(*choice));
  // An option with nothing to choose from is dropped, which also guarantees that the front element
  // read next exists.
  if (option.choices.empty()) return std::nullopt;
  // The first choice is the default unless the default variant's params name another: with choices
  // "low" and "high" and a param value "high", the default becomes "high".
  option.default_choice = option.choices.front().id;
  if (default_params.is_array())
    for (const auto& entry : default_params.as_array()) {
      const auto* entry_id = entry.is_object() ? entry.find("id") : nullptr;
      if (!entry_id || !entry_id->is_string() || entry_id->as_string() != option.id) continue;
      if (const auto* value = json::nonempty_string_member(entry, "value")) option.default_choice = *value;
      // The first entry with this id decides, even if its value is unusable; then the first choice
      // stays the default.
      break;
    }
  return option;
}

std::optional<Model> model_from_cursor_item(const json::Value& item) {
  const auto* id = json::nonempty_string_member(item, "id");
  if (!id || *id == "default") return std::nullopt;
  const auto* label = json::nonempty_string_member(item, "displayName");
  const auto* description = json::nonempty_string_member(item, "description");
  Model model{*id, label ? *label : *id, description ? std::optional(*description) : std::nullopt, {}, {}};
  const auto& variant = default_variant(item);
  static const json::Value none;
  // Points into the item, so it is valid only while the item is. An absent "params" is passed on
  // as null, which leaves each option at its first choice.
  const auto* params = variant.is_object() ? variant.find("params") : nullptr;
  if (const auto* parameters = json::array_member(item, "parameters"))
    for (const auto& p : parameters->as_array())
      if (auto option = option_from_cursor_parameter(p, params ? *params : none))
        model.options.push_back(std::move(*option));
  return model;
}

HarnessResult<ModelsFrame> parse_models_output(std::string_view out, int raw_status) {
  const auto frames = frames_of(out);
  for (const auto& frame : frames)
    if (is_event(frame, "fatal")) {
      const auto* message = frame.find("message");
      return harness_fail(HarnessError::protocol(message && message->is_string() ? message->as_string()
                                                                                  : "Cursor model discovery failed"));
    }
  // The status is the raw one from waiting on the child. Being ended by a signal counts as failure
  // too, and a failed exit discards any models frame already printed.
  if (!(WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == 0))
    return harness_fail(HarnessError::protocol("cursor models probe exited with " +
                                               process::exit_status_text(raw_status)));
  for (const auto& frame : frames) {
    if (!is_event(frame, "models")) continue;
    ModelsFrame result;
    if (const auto* items = json::array_member(frame, "items")) {
      for (const auto& item : items->as_array()) {
        const auto& variant = default_variant(item);
        const auto* max = variant.is_object() ? variant.find("isMaxMode") : nullptr;
        const auto* id = item.is_object() ? item.find("id") : nullptr;
        // Recorded apart from the model reader, so an item that reader rejects, such as the id
        // "default", can still appear in this set.
        if (max && max->is_bool() && max->as_bool() && id && id->is_string()) result.max_mode_ids.insert(id->as_string());
        if (auto model = model_from_cursor_item(item)) result.models.push_back(std::move(*model));
      }
    }
    // Later models frames are ignored. A frame without an "items" array gives an empty catalog,
    // not an error.
    return result;
  }
  return harness_fail(HarnessError::protocol("cursor models probe returned no catalog"));
}

rt::Awaitable<HarnessResult<ModelsFrame>> probe_models(adapter_install::AdapterCommand shim, env::Environment env,
                                                       const rt::Clock& clock) {
  process::Command command(shim.program.string(), env);
  // This assignment replaces the whole argument list, so "models" has to be added after it.
  command.args = shim.args;
  command.arg("models");
  process::set_search_path(command, shim.program.string(), env);
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  // The child gets its own group and is killed when its handle is dropped, so a probe that is
  // abandoned or times out does not leave it running.
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  auto child = process::spawn(command);
  if (!child) co_return harness_fail(HarnessError::protocol("cursor models probe: " + child.error().message()));
  // The child moves into the collecting task, so the time limit covers both reading its output and
  // waiting for its exit.
  auto collecting = rt::with_timeout(clock, models_probe_limit, process::collect_run(std::move(*child)));
  auto run = co_await std::move(collecting);
  if (!run) {
    if (rt::is_timeout(run.error())) co_return harness_fail(HarnessError::protocol("cursor models probe timed out"));
    co_return harness_fail(HarnessError::protocol("cursor models probe: " + run.error().message()));
  }
  co_return parse_models_output(run->out, run->status);
}

}  // namespace tessarin::harness::cursor
