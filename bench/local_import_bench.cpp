// The local profile's import into the signed-in account: a local store of
// --chats chats (each with --messages messages and a journal) and a few
// spaces, imported once into an empty account, then again (everything is
// found and skipped). Prints its figures last as one JSON line:
//
//   import_ms        the first run, from opening the local store to the summary
//   chats_per_s      chats brought in per second by that run
//   rerun_ms         the second run
//
//   local_import_bench [--chats=1000] [--messages=20]
#include <chrono>
#include <cstdio>

#include "bench_flags.hpp"
#include "engine/local_import/support.hpp"

using namespace tessarin;
using namespace tessarin::engine::local_import;
namespace fixture = tessarin::engine::local_import::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

double run_ms(const LocalImportContext& context, api::local_import::Summary& summary) {
  const auto start = SteadyClock::now();
  auto done = run_import(context, [&](const api::LocalImportProgress& item) {
    if (const auto* s = std::get_if<api::local_import::Summary>(&item)) summary = *s;
  });
  const auto end = SteadyClock::now();
  if (!done) std::fprintf(stderr, "local_import_bench: %s\n", done.error().message().c_str());
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long chats = bench::flag(argc, argv, "--chats", 1000);
  const long messages = bench::flag(argc, argv, "--messages", 20);
  fixture::TempDir dir;
  fixture::LocalSeed seed;
  for (int n = 0; n < 10; ++n) seed.spaces.push_back(fixture::space("sp-" + std::to_string(n), "/p/" + std::to_string(n)));
  for (long n = 0; n < chats; ++n)
    seed.chats.push_back({.id = "chat-" + std::to_string(n), .title = "Chat", .messages = static_cast<int>(messages)});
  for (long n = 0; n < chats; ++n) seed.commands.push_back({"cmd-" + std::to_string(n), n});
  fixture::seed_local_profile(dir.path(), seed);
  fixture::Account account(dir.path());

  api::local_import::Summary first, second;
  const double import_ms = run_ms(account.context, first);
  const double rerun_ms = run_ms(account.context, second);
  if (first.imported_chats != static_cast<std::uint64_t>(chats) || second.imported_chats != 0) {
    std::fprintf(stderr, "local_import_bench: imported %llu then %llu chats\n",
                 static_cast<unsigned long long>(first.imported_chats),
                 static_cast<unsigned long long>(second.imported_chats));
    return 1;
  }
  std::printf("{\"chats\":%ld,\"messages\":%ld,\"import_ms\":%.1f,\"chats_per_s\":%.0f,\"rerun_ms\":%.1f}\n", chats,
              messages, import_ms, static_cast<double>(chats) * 1000.0 / import_ms, rerun_ms);
  return 0;
}
