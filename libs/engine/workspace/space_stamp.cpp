/*
 * Lets repos::stamp_space_git_identity write into the workspace Registry through a small adapter,
 * and packs that adapter with the repo context into a closure that shares ownership of both.
 */
#include "engine/workspace/space_stamp.hpp"

#include "engine/repos/space_identity.hpp"

namespace tessarin::engine::workspace {

namespace {

class HostSpaceRegistry final : public repos::SpaceRegistry {
public:
  explicit HostSpaceRegistry(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

  std::string device_id() const override { return registry_->device_id(); }

  rt::Awaitable<Result<void>> with_doc(std::function<void(registry::RegistryDoc&)> fn) override {
    // The revision is compared around `fn` inside one with_doc call, so an `fn` that leaves it
    // unchanged wakes no watcher.
    const bool changed = registry_->with_doc([&](registry::RegistryDoc& doc) {
      const auto before = doc.revision();
      fn(doc);
      return doc.revision() != before;
    });
    if (changed) registry_->notify_watchers();
    co_return Result<void>{};
  }

private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace

SpaceStamp git_space_stamp(std::shared_ptr<const repos::RepoContext> context, std::shared_ptr<Registry> registry) {
  auto target = std::make_shared<HostSpaceRegistry>(std::move(registry));
  return [context = std::move(context), target](std::string space_id,
                                                std::filesystem::path folder) -> rt::Awaitable<void> {
    // Both references point at what the closure captured, so the closure must outlive this
    // coroutine.
    co_await repos::stamp_space_git_identity(*context, *target, std::move(space_id), std::move(folder));
  };
}

}  // namespace tessarin::engine::workspace
