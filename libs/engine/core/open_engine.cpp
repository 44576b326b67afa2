#include "engine/core/engine_core.hpp"

#include "engine/error/engine_error.hpp"
#include "engine/lifetime/device_id.hpp"
#include "engine/lifetime/private_dirs.hpp"

namespace tessarin::engine {

std::shared_ptr<auth::Auth> EngineCore::auth() {
  std::lock_guard lock(auth_mutex_);
  if (!auth_) {
    auto env = Environment::from_process();
    auto token = env.text("TESSARIN_EDGE_TOKEN");
    auto config = auth::AuthConfig::development("http://127.0.0.1:27640", [] {
      const char* tmp = std::getenv("TMPDIR");
      return std::filesystem::path(tmp ? tmp : "/tmp");
    }());
    config.edge_token = token && !trim_space(*token).empty() ? *token : "tok-anon";
    auth_ = auth::load_session(std::move(config));
  }
  return auth_;
}

void EngineCore::set_auth(std::shared_ptr<auth::Auth> a) {
  std::lock_guard lock(auth_mutex_);
  auth_ = std::move(a);
}

namespace {

std::filesystem::path home_dir(const Environment& env) {
  if (auto h = env.raw("HOME")) return *h;
  if (auto h = env.raw("USERPROFILE")) return *h;
  return "/";
}

}  // namespace

Result<std::shared_ptr<EngineCore>> open_engine(EngineProfile profile, HarnessKind default_harness,
                                                EngineLock lock, const Environment& env) {
  // Any failure below drops `lock` on return, which releases the engine
  // lock for the next engine.
  auto core = std::make_shared<EngineCore>();
  core->data_dir = profile.data_dir;
  core->profile_dir = profile.profile_dir;
  core->org_id = profile.org_id;
  core->user_id = profile.user_id;
  core->workspace_scope = profile.workspace_scope;
  core->default_harness = default_harness;

  if (auto r = create_private_dirs(profile.data_dir); !r) return std::unexpected(r.error());
  auto legacy = decide_legacy_uploads_root(profile);
  if (!legacy) return std::unexpected(legacy.error());
  auto device = load_or_create_device_id(profile.data_dir);
  if (!device) return std::unexpected(device.error());
  core->device_id = std::move(*device);
  core->harness_prefs = load_harness_prefs(profile.data_dir);
  if (auto r = create_private_dirs(profile.profile_dir); !r) {
    return fail(EngineError(StoreError{StoreError::Kind::Io, r.error().causes().empty()
                                                                 ? r.error().message()
                                                                 : std::string(r.error().causes().front())}));
  }
  core->limit_resumes = load_limit_resumes(profile.data_dir);

  core->default_worktrees_dir = home_dir(env) / ".tessarin" / "worktrees";
  if (auto o = env.raw("TESSARIN_WORKTREES_DIR"); o && !o->empty()) core->worktrees_override = *o;
  core->worktree_settings = load_worktree_settings(profile.data_dir);
  core->scratch_dir = profile.data_dir / "scratch";

  if (auto r = create_private_dirs(profile.profile_dir); !r) return std::unexpected(r.error());
  auto actions = load_project_actions(profile.profile_dir);
  if (!actions) return std::unexpected(actions.error());
  core->project_actions = std::move(*actions);

  core->uploads = std::make_shared<UploadStore>(profile.uploads_dir, std::move(*legacy));

  core->lock = std::move(lock);
  return core;
}

}  // namespace tessarin::engine
