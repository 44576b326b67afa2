// Starting `codex app-server`: the long-lived child of a session with its
// JSON-RPC client and the tail of its standard error, the short-lived probe
// child that model and skill discovery ask one question, and the texts of
// start-up failures and of the child's exit.
//
// `spawn_app_server` starts tasks on the given executor; the rest are
// coroutines of the calling task.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/adapter/session.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/lines/stderr_tail.hpp"
#include "harness/process/child.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::harness::codex {

struct AppServerChild {
  process::Child child;
  JsonRpcClient client;
  rt::Receiver<JsonRpcIncoming> incoming;
  StderrTail tail;
  FlushSignal flush;
};

// "initialize" parameters: the client's name, title and version, the
// experimental API, and (when asked) the notifications it does not want.
json::Value initialize_params(bool opt_outs);

// `<executable> app-server` in the session's folder with its extra
// environment (never an engine secret), all three streams piped; its PATH
// built from `env`. A failed start names the program's version from `executables`.
HarnessResult<AppServerChild> spawn_app_server(const rt::Executor& executor, const std::filesystem::path& executable,
                                               const SessionStart& start, const env::Environment& env,
                                               executable::ExecutableCache& executables);

// "codex app-server exited unexpectedly (status)[: stderr]", after at most
// 200 ms for the stderr flush and 500 ms for the exit.
rt::Awaitable<std::string> exit_report(process::Child& child, const StderrTail& tail, const FlushSignal& flush,
                                       const rt::Clock& clock);

// The text of a failed start-up request: the exit report when the app
// server is gone, else the error's own text.
rt::Awaitable<std::string> startup_failure_text(const Error& error, AppServerChild& server, const rt::Clock& clock);

// One question to a short-lived app server: started in `cwd` (or the
// engine's folder), initialised, asked through `ask`, and stopped before
// this returns; `timeout_text` after 10 seconds.
using ProbeQuestion = std::function<rt::Awaitable<HarnessResult<json::Value>>(JsonRpcClient)>;
rt::Awaitable<HarnessResult<json::Value>> app_server_probe(const std::filesystem::path& executable,
                                                           std::optional<std::filesystem::path> cwd,
                                                           std::string timeout_text, ProbeQuestion ask,
                                                           env::Environment env, const rt::Clock& clock,
                                                           executable::ExecutableCachePtr executables);

}  // namespace tessarin::harness::codex
