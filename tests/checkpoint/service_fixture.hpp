#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checkpoint/fake_checkpoint_io.hpp"
#include "checkpoint/checkpoint_service.hpp"
#include "checkpoint/resume_analysis.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::test {

// A program of eleven prepared lines: after line 7 the tool stands at
// (20, 10, -1) with the spindle on at 12000 and feed 600.
inline const std::string kJobProgram =
    "G21\nG90\nG0 Z5\nG0 X10 Y10\n(cut)\nM3 S12000\nG1 Z-1 F300\nG1 X20 Y10 F600\nG1 X20 Y20\nG1 X10 Y20\nG0 Z5\nM5\n";

// The checkpoint service on a fake controller, with a task folder holding
// the job file, the checkpoint folder beside it and a clock of its own.
class ServiceFixture : public ::testing::Test {
protected:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Event = std::pair<std::string, nlohmann::json>;

    ServiceFixture() {
        std::filesystem::create_directories(tasks);
        write_file(job, kJobProgram);
    }

    driver::CheckpointFileOptions options() const {
        driver::CheckpointFileOptions o;
        o.task_folder = tasks;
        return o;
    }

    void make_service() {
        service = std::make_unique<driver::CheckpointService>(
            fake.io(), checkpoint_path,
            [this](const std::string& type, const nlohmann::json& body) {
                events.emplace_back(type, body);
                if (emit_hook) emit_hook(type, body);
            },
            options());
    }

    // A running job of `program` with `processed` lines acknowledged and
    // `in_flight` more written; the machine stands at `work` (it has already
    // moved through the lines in flight) with a work offset.
    void running_job(std::size_t processed, int in_flight, const std::array<double, 3>& work) {
        const driver::ResumeAnalysis analysis = driver::analyze_resume_file(job);
        fake.loaded = analysis.lines;
        fake.total_lines = static_cast<int>(analysis.lines.size());
        fake.processed_lines = static_cast<int>(processed);
        fake.sent_lines = static_cast<int>(processed) + in_flight;
        fake.lines_in_flight = in_flight;
        fake.machine.wco = {-300.0, -200.0, -50.0};
        fake.machine.set_work(work);
    }

    void tick(std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
        now += step;
        service->tick(now);
    }

    static bool terminal(const std::string& type) { return type != "progress"; }

    // Ticks until the operation ends with an event other than "progress", at
    // most `limit` of service time; returns that event's type.
    std::string run(std::chrono::seconds limit = std::chrono::seconds(30),
                    std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
        const TimePoint until = now + limit;
        while (now < until) {
            const std::size_t seen = events.size();
            tick(step);
            for (std::size_t i = seen; i < events.size(); ++i) {
                if (terminal(events[i].first)) return events[i].first;
            }
        }
        return "";
    }

    const nlohmann::json& last_event() const { return events.back().second; }

    std::vector<std::string> phases() const {
        std::vector<std::string> names;
        for (const Event& e : events) {
            if (e.first == "progress") names.push_back(e.second.at("phase").get<std::string>());
        }
        return names;
    }

    bool was_sent(const std::string& command) const {
        return std::find(fake.sent.begin(), fake.sent.end(), command) != fake.sent.end();
    }

    TempDir root;
    std::filesystem::path tasks = root / "tasks";
    std::filesystem::path job = tasks / "job.gcode";
    std::filesystem::path checkpoint_path = root / "store" / "checkpoint-current.json";
    FakeCheckpointIo fake;
    std::vector<Event> events;
    std::function<void(const std::string&, const nlohmann::json&)> emit_hook;
    std::unique_ptr<driver::CheckpointService> service;
    TimePoint now = TimePoint{} + std::chrono::hours(1);
};

}  // namespace palvorin::test
