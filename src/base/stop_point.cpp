#include "base/stop_point.hpp"

#include <utility>

namespace palvorin::driver {

namespace {

thread_local const std::stop_token* current_scope = nullptr;

}  // namespace

bool stop_requested() noexcept { return current_scope != nullptr && current_scope->stop_requested(); }

void stop_point() {
    if (stop_requested()) throw WorkStopped();
}

StopScope::StopScope(std::stop_token token) noexcept : token_(std::move(token)), outer_(current_scope) {
    current_scope = &token_;
}

StopScope::~StopScope() { current_scope = outer_; }

}  // namespace palvorin::driver
