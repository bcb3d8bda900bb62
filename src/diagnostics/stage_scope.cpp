#include "diagnostics/recorder.hpp"
#include "diagnostics/serial_flight.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace palvorin::driver::serial_flight {

namespace {

// Call number of the innermost recording stage of this thread; 0 when none.
thread_local std::uint64_t t_current_stage = 0;

}  // namespace

std::uint64_t current_stage() noexcept { return t_current_stage; }

Scope::Scope(const char* operation) noexcept
    : operation_(operation != nullptr ? operation : ""),
      parent_(t_current_stage),
      start_us_(Recorder::instance().mono_us()),
      uncaught_(std::uncaught_exceptions()) {
    Recorder& recorder = Recorder::instance();
    if (!recorder.running()) return;
    try {
        nlohmann::json begin{{"event", "stage"},
                             {"op", operation_},
                             {"parent_stage", parent_},
                             {"phase", "begin"},
                             {"tid", 0}};
        call_ = recorder.open_call(operation_, start_us_, std::move(begin));
        t_current_stage = call_;
    } catch (...) {
        call_ = 0;  // the stage is not recorded; the caller carries on
    }
}

Scope::~Scope() {
    if (call_ == 0) return;
    t_current_stage = parent_;
    Recorder& recorder = Recorder::instance();
    try {
        const std::uint64_t now_us = recorder.mono_us();
        nlohmann::json end{{"call", call_},
                           {"elapsed_us", now_us >= start_us_ ? now_us - start_us_ : 0},
                           {"event", "stage"},
                           {"exception_unwinding", std::uncaught_exceptions() > uncaught_},
                           {"op", operation_},
                           {"phase", "end"},
                           {"tid", 0}};
        recorder.close_call(call_, std::move(end));
    } catch (...) {
        recorder.forget_call(call_);
    }
}

void note(std::string_view event, std::string_view text) {
    Recorder& recorder = Recorder::instance();
    if (!recorder.running()) return;
    try {
        recorder.push(note_record(event, text, t_current_stage));
    } catch (...) {
        // Notes never fail towards their callers.
    }
}

void service_pulse(std::uint32_t stage) noexcept {
    Recorder& recorder = Recorder::instance();
    if (!recorder.running()) return;
    recorder.pulse(stage);
}

}  // namespace palvorin::driver::serial_flight
