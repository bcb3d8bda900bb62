/*
 * Appends timestamped lines to a log file from one background thread, so that write does not wait
 * for the disk. The caller's thread cuts and cleans a line and puts it in a bounded queue; the
 * writer takes one line at a time, stamps, writes and flushes it. Lines refused by a full queue
 * are counted, and the count goes out with a later line. A file about to pass its size limit is
 * first shifted into numbered older files. Destruction lets the writer empty the queue, then joins
 * it.
 */
#include "diagnostics/service_log.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace palvorin::driver {

namespace fs = std::filesystem;

// Line breaks become spaces too, so one call cannot yield two lines in the file: "a\nb" becomes "a
// b".
std::string clean_service_log_line(std::string line) {
    if (line.size() > kServiceLogMaxLineBytes) line.resize(kServiceLogMaxLineBytes);
    for (char& c : line) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the
        // cast keeps them unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    return line;
}

std::string format_utc_seconds(std::chrono::system_clock::time_point time) {
    // Fractions are cut here because to_time_t may round or truncate: 12:00:00.999 gives 12:00:00.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

class ServiceLog::Impl {
public:
    Impl(const fs::path& directory, ServiceLogOptions options)
        : path_(fs::absolute(directory) / kServiceLogFileName), options_(std::move(options)) {
        if (!options_.wall_clock) options_.wall_clock = [] { return std::chrono::system_clock::now(); };
        fs::create_directories(path_.parent_path());
        {
            // Append mode creates the file without touching old lines, and opening it here lets
            // the constructor's caller see a failure that the writer thread could only report on
            // stderr.
            std::ofstream probe(path_, std::ios::binary | std::ios::app);
            if (!probe) throw std::runtime_error(kServiceLogOpenError);
        }
        writer_ = std::thread([this] { run(); });
    }

    ~Impl() {
        {
            // The flag changes under the mutex so that the writer cannot miss it between testing
            // its wait condition and falling asleep.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (writer_.joinable()) writer_.join();
    }

    const fs::path& path() const { return path_; }

    // True when the queue is full: the line can be counted as dropped
    // without taking the mutex, so a stalled disk costs callers no contention.
    bool refuse_when_full() {
        // This size may already be stale; queue repeats the test under the mutex, which is what
        // enforces the limit.
        if (queued_.load(std::memory_order_relaxed) < kServiceLogQueueLimit) return false;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    void queue(std::string line) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= kServiceLogQueueLimit) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
            } else {
                queue_.push_back(std::move(line));
                queued_.store(queue_.size(), std::memory_order_relaxed);
                // The writer sleeps only on an empty queue.
                wake = queue_.size() == 1;
            }
        }
        if (wake) wake_.notify_one();
    }

private:
    void run() noexcept {
        // An exception leaving a thread's function would end the process; caught here, it ends
        // only file logging.
        try {
            write_lines();
        } catch (const std::exception& error) {
            report_stop(error.what());
        } catch (...) {
            report_stop("unknown error");
        }
    }

    static void report_stop(const std::string& message) {
        const std::string text = std::string(kServiceLogStoppedPrefix) + message + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    void write_lines() {
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        if (!out) throw std::runtime_error(kServiceLogOpenError);
        // An existing file is continued, so its present size counts towards the rotation limit.
        std::uintmax_t size = fs::file_size(path_);
        for (;;) {
            if (options_.before_take) options_.before_take();
            std::string line;
            std::uint64_t dropped = 0;
            bool last = false;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                // Reading and clearing in one step reports each refused line once: after three
                // refusals the next line taken ends in dropped_log_events=3.
                dropped = dropped_.exchange(0, std::memory_order_relaxed);
                if (queue_.empty()) {
                    // Stopping. A count of refused lines that no later line
                    // could carry still goes out, on an empty line of its own.
                    if (dropped == 0) return;
                    last = true;
                } else {
                    line = std::move(queue_.front());
                    queue_.pop_front();
                    queued_.store(queue_.size(), std::memory_order_relaxed);
                }
            }
            // The stamp is the time of writing, not of the call, so a line that waited in the
            // queue carries a later time.
            std::string text = format_utc_seconds(options_.wall_clock());
            text += ' ';
            text += line;
            if (dropped > 0) text += " dropped_log_events=" + std::to_string(dropped);
            text += '\n';
            if (size + text.size() > kServiceLogRotateBytes) rotate(out, size);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.flush();
            if (!out) throw std::runtime_error(kServiceLogWriteError);
            size += text.size();
            if (last) return;
        }
    }

    fs::path generation(int number) const {
        fs::path name = path_;
        name += ".";
        name += std::to_string(number);
        return name;
    }

    void rotate(std::ofstream& out, std::uintmax_t& size) {
        out.close();
        std::error_code ignored;
        // Works from the oldest down so that each rename finds its target name free: with three
        // generations, .3 is removed, .2 becomes .3, .1 becomes .2 and the current file becomes
        // .1.
        fs::remove(generation(kServiceLogGenerations), ignored);
        for (int number = kServiceLogGenerations - 1; number >= 1; --number) {
            if (fs::exists(generation(number))) fs::rename(generation(number), generation(number + 1));
        }
        // A log file deleted by hand while the writer ran has nothing to keep;
        // the writer starts a new one instead of giving up file logging.
        if (fs::exists(path_)) fs::rename(path_, generation(1));
        out.open(path_, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error(kServiceLogRotateError);
        size = 0;
    }

    const fs::path path_;
    ServiceLogOptions options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stop_ = false;
    // Lines refused since the writer last took one.
    std::atomic<std::uint64_t> dropped_{0};
    // queue_.size() as of the last change, readable without the mutex.
    std::atomic<std::size_t> queued_{0};
    std::thread writer_;
};

ServiceLog::ServiceLog(const fs::path& directory, ServiceLogOptions options)
    : impl_(std::make_unique<Impl>(directory, std::move(options))) {}

ServiceLog::~ServiceLog() = default;

void ServiceLog::write(std::string line) noexcept {
    try {
        if (impl_->refuse_when_full()) return;
        impl_->queue(clean_service_log_line(std::move(line)));
    } catch (...) {
        // Out of memory: the line is lost, the caller carries on.
    }
}

const fs::path& ServiceLog::path() const { return impl_->path(); }

}  // namespace palvorin::driver
