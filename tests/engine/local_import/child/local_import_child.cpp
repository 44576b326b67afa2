// The process the local import's crash test kills: it runs the import of
// the data folder's local profile into the account of that folder (as the
// test's Account sets it up), printing each progress item as one line and
// "done" at the end.
//
// Usage: local_import_child DATA_FOLDER
#include <cstdio>
#include <string>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/local_import/support.hpp"
#include "support/crash_child.hpp"

int main(int argc, char** argv) {
  using namespace tessarin;
  if (argc != 2) {
    std::fprintf(stderr, "usage: local_import_child DATA_FOLDER\n");
    return 2;
  }
  engine::local_import::testing::Account account{std::filesystem::path(argv[1])};
  if (!account.host) return 2;
  auto done = engine::local_import::run_import(account.context, [](const api::LocalImportProgress& item) {
    test::crash_child::report(json::write(json::to_value(item)));
  });
  if (!done) return test::crash_child::fail("local import child", done.error().message());
  test::crash_child::report("done");
  return 0;
}
