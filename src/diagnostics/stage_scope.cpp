/*
 * Writes begin and end records for nested stages of a thread, and notes tied to the stage they
 * fall in. Constructing a Scope links it into a thread-local chain and destroying it puts the
 * saved outer values back, so scopes must end on their own thread in reverse order of
 * construction. An ordinary stage hands over its begin record at once. A pass stage takes just a
 * call number, and its begin record follows when an ordinary stage opens inside it or when it
 * turns out slow at its end.
 */
#include "diagnostics/recorder.hpp"
#include "diagnostics/serial_flight.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace palvorin::driver::serial_flight {

namespace {

// Call number of the innermost recording stage of this thread; 0 when none.
thread_local std::uint64_t t_current_stage = 0;
// That stage itself, for writing the begin records of pass stages late.
thread_local Scope* t_innermost = nullptr;

nlohmann::json begin_record(const char* operation, std::uint64_t parent) {
    return nlohmann::json{{"event", "stage"},
                          {"op", operation},
                          {"parent_stage", parent},
                          {"phase", "begin"},
                          {"tid", 0}};
}

// Before a stage is recorded on this thread: the pass stages around it
// that have not been recorded yet are recorded first.
void record_enclosing_stages() noexcept {
    if (t_innermost != nullptr) t_innermost->record_begin();
}

}  // namespace

std::uint64_t current_stage() noexcept {
    // The innermost stage may hold a number without being recorded yet, so the walk goes outward
    // to the nearest recorded one.
    for (const Scope* scope = t_innermost; scope != nullptr; scope = scope->outer()) {
        if (scope->recorded()) return scope->call();
    }
    return 0;
}

Scope::Scope(const char* operation) noexcept
    : operation_(operation != nullptr ? operation : ""),
      parent_(t_current_stage),
      start_us_(Recorder::instance().mono_us()),
      uncaught_(std::uncaught_exceptions()) {
    open(false);
}

Scope::Scope(const char* operation, EveryPass) noexcept
    : operation_(operation != nullptr ? operation : ""),
      parent_(t_current_stage),
      start_us_(Recorder::instance().mono_us()),
      uncaught_(std::uncaught_exceptions()) {
    open(true);
}

void Scope::open(bool pass_stage) noexcept {
    Recorder& recorder = Recorder::instance();
    if (!recorder.running()) return;
    try {
        if (pass_stage) {
            call_ = recorder.enter_call(operation_, start_us_);
        } else {
            record_enclosing_stages();
            call_ = recorder.open_call(operation_, start_us_, begin_record(operation_, parent_));
            begin_recorded_ = true;
        }
        // The chain changes after the calls that can throw, so a failure leaves the outer stage
        // current.
        t_current_stage = call_;
        outer_ = t_innermost;
        t_innermost = this;
    } catch (...) {
        call_ = 0;  // the stage is not recorded; the caller carries on
    }
}

void Scope::record_begin() noexcept {
    if (begin_recorded_) return;
    // Recursing before pushing puts the begin records in order from the outermost stage inward.
    if (outer_ != nullptr) outer_->record_begin();
    nlohmann::json begin;
    try {
        begin = begin_record(operation_, parent_);
        begin["call"] = call_;
    } catch (...) {
        // The flag stays false, so a later call tries again.
        return;
    }
    Recorder::instance().push(std::move(begin));
    begin_recorded_ = true;
}

Scope::~Scope() {
    // A stage without a number never joined the chain and has nothing to unlink.
    if (call_ == 0) return;
    t_current_stage = parent_;
    t_innermost = outer_;
    Recorder& recorder = Recorder::instance();
    const std::uint64_t now_us = recorder.mono_us();
    // The subtraction is unsigned and would wrap to a huge value if the clock read lower than at
    // the start.
    const std::uint64_t elapsed_us = now_us >= start_us_ ? now_us - start_us_ : 0;
    // A slow pass stage gets its begin record here, just before its end record; a quick one that
    // is still unrecorded is forgotten below.
    if (!begin_recorded_ && elapsed_us >= kSlowPassUs) record_begin();
    if (!begin_recorded_) {
        recorder.forget_call(call_);
        return;
    }
    try {
        // Unwinding is judged against the count at construction: a stage opened while one
        // exception was in flight has uncaught_ 1, and reports true at a count of 2.
        nlohmann::json end{{"call", call_},
                           {"elapsed_us", elapsed_us},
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
        recorder.push(note_record(event, text, current_stage()));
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
