/*
 * Declares a service without needs, stop step or method rows: its open step builds the journals
 * object under the data folder and provides it for others to use.
 */
#include "engine/journal/journal_service.hpp"

#include "engine/journal/journal_path.hpp"
#include "engine/journal/run_journals.hpp"
#include "sync/store/store_error.hpp"

namespace tessarin::engine::journal {

graph::ServiceDecl journal_service() {
  return {.name = "run journals",
          .needs = {},
          .provides = {graph::handle<RunJournals>()},
          // The "journals" folder (0777 less the umask) and the chats' run journals.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto journals = RunJournals::create(journals_dir(scope.facts().data_dir));
            // The failure is passed on as a store I/O error that carries the whole error chain as
            // text.
            if (!journals) return fail(Error::store(
                  sync::StoreError{sync::StoreError::Kind::Io, journals.error().chain_text()}.to_error()));
            scope.provide(std::move(*journals));
            return {};
          }};
}

}  // namespace tessarin::engine::journal
