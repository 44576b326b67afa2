// Sign-in's declaration in the service graph: takes the run's sign-in
// state that the start-up hands in (an engine opened without one, as tests
// and tools do, gets the development state, which never signs in), holds
// it until the stop and registers the sign-in family.
#pragma once

#include <memory>
#include <mutex>

#include "engine/auth/auth.hpp"
#include "engine/graph/service_decl.hpp"

namespace tessarin::engine::auth {

// The sign-in state the engine holds, released by the stop. Thread-safe.
class SignInSlot {
public:
  explicit SignInSlot(std::shared_ptr<Auth> auth) : auth_(std::move(auth)) {}
  SignInSlot(const SignInSlot&) = delete;
  SignInSlot& operator=(const SignInSlot&) = delete;

  std::shared_ptr<Auth> get() const {
    std::lock_guard lock(mutex_);
    return auth_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    auth_.reset();
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<Auth> auth_;
};

graph::ServiceDecl auth_service();

}  // namespace tessarin::engine::auth
