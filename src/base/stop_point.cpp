/*
 * Keeps a per-thread chain of scopes: each new scope remembers the one before it and its
 * destructor puts that back, so scopes must end in reverse order on their own thread.
 */
#include "base/stop_point.hpp"

#include <utility>

namespace palvorin::driver {

namespace {

thread_local const StopScope* current_scope = nullptr;

}  // namespace

bool stop_requested() noexcept { return current_scope != nullptr && current_scope->token_.stop_requested(); }

void stop_point() {
    const StopScope* const scope = current_scope;
    if (scope == nullptr) return;
    // Runs before the token check, so a stop requested during the pause takes effect at this same
    // point.
    if (scope->pause_ != nullptr && *scope->pause_) (*scope->pause_)(++scope->points_);
    if (scope->token_.stop_requested()) throw WorkStopped();
}

StopScope::StopScope(std::stop_token token, const StopPointPause* pause) noexcept
    : token_(std::move(token)), pause_(pause), outer_(current_scope) {
    current_scope = this;
}

StopScope::~StopScope() { current_scope = outer_; }

}  // namespace palvorin::driver
