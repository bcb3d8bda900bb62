/*
 * Collects JSON records from many threads in a bounded queue and lets one writer thread put them
 * into numbered files in a session folder. Producers serialise under mutex_ and never touch the
 * disk; the writer swaps the whole queue out and writes without the lock. control_mutex_ puts
 * start, keep and shutdown in sequence and is taken before mutex_. A held session only queues,
 * until keep creates its folder and starts the writer. The writer also adds watchdog records and
 * copies archived programs slice by slice between its passes.
 */
#include "diagnostics/recorder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace palvorin::driver::serial_flight {

namespace fs = std::filesystem;

namespace {

std::uint64_t system_mono_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t system_unix_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string serialize(const nlohmann::json& record) {
    // Invalid UTF-8 is replaced instead of throwing, and line breaks inside strings are escaped,
    // so that one record is always one line of the file.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::string_view kSessionFolderPrefix = "serial-session-";

std::string session_folder_stem(std::uint64_t unix_ms) {
    return std::string(kSessionFolderPrefix) + std::to_string(unix_ms) + "-";
}

// The time and number of a folder name "serial-session-<ms>-<n>".
std::optional<std::pair<std::uint64_t, std::uint64_t>> session_folder_order(std::string_view name) {
    // Parsing is strict because the result marks folders for deletion: "serial-session-1700-2"
    // gives {1700, 2}, while "serial-session-1700-2x" is refused.
    if (name.substr(0, kSessionFolderPrefix.size()) != kSessionFolderPrefix) return std::nullopt;
    name.remove_prefix(kSessionFolderPrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::uint64_t time = 0;
    std::uint64_t number = 0;
    const std::string_view time_text = name.substr(0, dash);
    const std::string_view number_text = name.substr(dash + 1);
    const auto parsed_time = std::from_chars(time_text.data(), time_text.data() + time_text.size(), time);
    const auto parsed_number = std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
    // Both numbers must use up their whole text; the error code also catches digits that overflow
    // 64 bits.
    if (time_text.empty() || parsed_time.ec != std::errc() || parsed_time.ptr != time_text.data() + time_text.size() ||
        number_text.empty() || parsed_number.ec != std::errc() ||
        parsed_number.ptr != number_text.data() + number_text.size())
        return std::nullopt;
    return std::pair{time, number};
}

// True when no running session holds the folder's lock; the lock is then
// this caller's until the descriptor closes.
bool take_folder(const fs::path& folder, int& fd) {
    // The descriptor is handed back even when the lock is refused, so the caller closes it
    // whenever it is not negative.
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Does not wait: the exclusive lock is refused at once while a session holds its shared one.
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

RecorderClock system_recorder_clock() { return RecorderClock{&system_mono_us, &system_unix_ms}; }

std::string record_file_name(std::uint64_t number) { return "serial-" + std::to_string(number) + ".jsonl"; }

// Lists the session folders first and deletes afterwards, so the directory does not change under
// the iterator. With keep at 5 and seven older folders, the four newest of them stay and up to
// three are removed. A keep of 0 acts like 1.
std::size_t prune_session_folders(const fs::path& log_directory, const fs::path& current, std::size_t keep) {
    struct Folder {
        std::pair<std::uint64_t, std::uint64_t> order;
        fs::path path;
    };
    std::vector<Folder> folders;
    try {
        std::error_code error;
        for (fs::directory_iterator it(log_directory, error), end; !error && it != end; it.increment(error)) {
            const fs::path& path = it->path();
            const auto order = session_folder_order(path.filename().string());
            std::error_code kind_error;
            // The directory test follows symbolic links, so links have to be ruled out separately.
            if (!order || path.filename() == current.filename() || !it->is_directory(kind_error) ||
                it->is_symlink(kind_error))
                continue;
            folders.push_back({*order, path});
        }
        // The folder just made counts as the newest.
        const std::size_t others = keep > 0 ? keep - 1 : 0;
        if (folders.size() <= others) return 0;
        std::sort(folders.begin(), folders.end(),
                  [](const Folder& a, const Folder& b) { return a.order > b.order; });
        std::size_t removed = 0;
        for (std::size_t i = others; i < folders.size(); ++i) {
            int fd = -1;
            // The lock is held through the removal. A folder still in use is passed over and no
            // other is removed in its place, so more than `keep` can remain.
            if (take_folder(folders[i].path, fd)) {
                std::error_code remove_error;
                // On an error remove_all returns the largest unsigned value, so a positive result
                // alone does not show success.
                if (fs::remove_all(folders[i].path, remove_error) > 0 && !remove_error) ++removed;
            }
            if (fd >= 0) ::close(fd);
        }
        return removed;
    } catch (...) {
        return 0;  // pruning never stops a session from starting
    }
}

nlohmann::json note_record(std::string_view event, std::string_view text, std::uint64_t parent_stage) {
    return nlohmann::json{{"event", std::string(event)},
                          {"parent_stage", parent_stage},
                          {"text", std::string(text)},
                          {"tid", 0}};
}

// The clocks are set from the beginning because pulse reads the time without asking whether a
// session is open.
Recorder::Recorder() : mono_clock_(&system_mono_us), wall_clock_(&system_unix_ms) {}

Recorder& Recorder::instance() {
    // Deliberately never destroyed: stages may still end while the process
    // exits, and a destroyed recorder with a live thread would terminate it.
    static Recorder* const recorder = new Recorder();
    return *recorder;
}

fs::path Recorder::session_directory() {
    std::lock_guard lock(mutex_);
    return session_directory_;
}

fs::path Recorder::free_session_folder(const fs::path& base, int first) const {
    const std::string stem = session_folder_stem(held_unix_ms_);
    for (int suffix = first; suffix < kSessionFolderAttempts; ++suffix) {
        fs::path folder = base / (stem + std::to_string(suffix));
        std::error_code error;
        // The link itself is examined, so a dangling symbolic link also counts as taken. The
        // answer is only a proposal; the mkdir in make_session_folder decides.
        if (!fs::exists(fs::symlink_status(folder, error))) return folder;
    }
    throw std::runtime_error(kRecorderOpenError);
}

nlohmann::json Recorder::session_start_record() const {
    return nlohmann::json{{"event", "session_start"},
                          {"pid", 0},
                          {"raw_auth_logged", false},
                          {"retained_log_limit_bytes", kRetainedLogLimitBytes},
                          {"schema", kRecordSchema},
                          {"serial_retries_added", false},
                          {"unchanged_streaming", true}};
}

void Recorder::start(const fs::path& directory, const RecorderOptions& options) {
    std::lock_guard control(control_mutex_);
    if (running()) return;
    // A writer that failed has cleared running_ but its thread is not joined yet; shutdown must do
    // that before a new session can start.
    if (writer_.joinable()) throw std::runtime_error(kRecorderStoppedError);

    mono_clock_.store(options.clock.mono_us ? options.clock.mono_us : &system_mono_us);
    wall_clock_.store(options.clock.unix_ms ? options.clock.unix_ms : &system_unix_ms);

    const fs::path base = fs::absolute(directory);
    // Set before the folder is chosen, since free_session_folder builds the name from it.
    held_unix_ms_ = unix_ms();
    fs::path folder = free_session_folder(base, 0);
    // A held session makes nothing on disk yet: its records wait for `keep`.
    if (!options.held) folder = make_session_folder(folder);
    {
        // Clears what an earlier session left. The record sequence is not reset, so seq goes on
        // counting across the sessions of one process.
        std::lock_guard lock(mutex_);
        session_directory_ = folder;
        stop_ = false;
        queue_.clear();
        incoming_archives_.clear();
        archives_pending_ = 0;
        session_open_ = true;
    }
    running_.store(true, std::memory_order_release);
    // Has to come after session_open_ is set, because push_locked discards records while no
    // session is open.
    push(session_start_record());
    // With no writer, the queue limit applies to all that waits: a session held for long loses its
    // oldest records first.
    if (options.held) {
        held_options_ = options;
        return;
    }
    start_writer(folder, options);
}

void Recorder::keep() {
    std::lock_guard control(control_mutex_);
    if (!held_options_) return;
    const RecorderOptions options = std::move(*held_options_);
    // Emptied before anything can fail, so a second keep or a later shutdown does not treat the
    // session as still held.
    held_options_.reset();
    fs::path folder;
    try {
        folder = make_session_folder(session_directory());
    } catch (...) {
        // The queued records are given up and the caller gets the exception; as no writer was
        // started, a later start is possible.
        std::lock_guard lock(mutex_);
        discard_held_locked();
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        // The folder can differ from the planned one if that name was taken in the meantime.
        session_directory_ = folder;
    }
    start_writer(folder, options);
}

fs::path Recorder::make_session_folder(const fs::path& planned) {
    const fs::path base = planned.parent_path();
    fs::create_directories(base);
    // The planned name, unless another process has taken it meanwhile.
    fs::path folder = planned;
    // mkdir both tests and claims the name in one step, so two processes cannot end up with the
    // same folder.
    for (int attempt = 1; ::mkdir(folder.c_str(), 0777) != 0; ++attempt) {
        // Only a taken name is worth another try; other errors would come back under any name.
        if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create session directory", folder,
                                       std::error_code(errno, std::generic_category()));
        }
        if (attempt >= kSessionFolderAttempts) throw std::runtime_error(kRecorderOpenError);
        folder = free_session_folder(base, 0);
    }
    // Creating the first record file here reports an unwritable folder to the caller, not later on
    // the writer thread.
    const int first = ::open((folder / record_file_name(0)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (first < 0 || ::close(first) != 0) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw std::runtime_error(kRecorderOpenError);
    }
    // Held for the session's life, so that pruning leaves the folder alone.
    folder_lock_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A shared lock is enough to make the exclusive request in take_folder fail.
    if (folder_lock_fd_ >= 0) ::flock(folder_lock_fd_, LOCK_SH);
    prune_session_folders(base, folder);
    return folder;
}

void Recorder::start_writer(const fs::path& folder, const RecorderOptions& options) {
    try {
        // The writer gets its own copy of the settings, so it does not depend on the caller's
        // options staying alive.
        writer_ = std::thread(&Recorder::run, this,
                              WriterSettings{folder, options.file_bytes, options.archive_kept_bytes,
                                             options.before_pass, options.report_failure});
    } catch (...) {
        // Thread creation can fail; the session is then closed again, so that producers do not
        // fill a queue that nobody empties.
        release_folder_lock();
        std::lock_guard lock(mutex_);
        discard_held_locked();
        throw;
    }
    // Updated only once the writer runs: discard_held_locked falls back to it, so a discarded
    // session does not leave its folder name behind.
    last_kept_directory_ = folder;
    if (!exit_hook_installed_) {
        // A session still open at exit is ended in order: the end record is
        // written and the writer joined before the process goes.
        exit_hook_installed_ = std::atexit([] {
                                   try {
                                       Recorder::instance().shutdown();
                                   } catch (...) {
                                   }
                               }) == 0;
    }
}

void Recorder::release_folder_lock() noexcept {
    if (folder_lock_fd_ >= 0) ::close(folder_lock_fd_);
    folder_lock_fd_ = -1;
}

// The caller holds mutex_. Clearing the incoming archives also closes their source files through
// their destructors.
void Recorder::discard_held_locked() {
    running_.store(false, std::memory_order_release);
    session_open_ = false;
    queue_.clear();
    incoming_archives_.clear();
    archives_pending_ = 0;
    session_directory_ = last_kept_directory_;
}

void Recorder::shutdown() {
    std::lock_guard control(control_mutex_);
    if (held_options_) {
        // Never kept: nothing was written, and nothing is.
        held_options_.reset();
        std::lock_guard lock(mutex_);
        discard_held_locked();
        return;
    }
    // Asks for the thread and not for running(), because a writer that failed still has to be
    // joined.
    if (!writer_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // session_open_ stays true here, so records are still accepted until the writer queues the
        // session end.
        running_.store(false, std::memory_order_release);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined without mutex_, which the writer needs for its last passes.
    writer_.join();
    // Released only after the last write, so that another process cannot prune the folder while it
    // is being completed.
    release_folder_lock();
}

// The caller holds mutex_ and must wake the writer when the answer is true. Number and times are
// assigned under the lock, so the order in the queue matches seq.
bool Recorder::push_locked(nlohmann::json&& record) {
    if (!session_open_) return false;
    ++sequence_;
    record["seq"] = sequence_;
    record["unix_ms"] = unix_ms();
    record["mono_us"] = mono_us();
    std::string line = serialize(record);
    // When full, the oldest line gives way to the new one. Its number is already used, so the loss
    // shows in the files as a gap in seq as well as in the dropped count.
    if (queue_.size() >= kRecorderQueueLimit) {
        queue_.pop_front();
        ++dropped_events_;
    }
    queue_.push_back(std::move(line));
    // The writer sleeps only on an empty queue: one wake-up per batch.
    return queue_.size() == 1;
}

void Recorder::push(nlohmann::json&& record) noexcept {
    try {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            wake = push_locked(std::move(record));
        }
        // Notified after the lock is released, so the woken writer does not run straight into it.
        if (wake) wake_.notify_one();
    } catch (...) {
        // The record is lost; producers never see a failure.
    }
}

std::uint64_t Recorder::enter_call(const char* operation, std::uint64_t start_us) {
    std::lock_guard lock(mutex_);
    const std::uint64_t call = call_counter_.fetch_add(1) + 1;
    open_calls_.emplace(call, OpenCall{operation, start_us});
    return call;
}

std::uint64_t Recorder::open_call(const char* operation, std::uint64_t start_us, nlohmann::json&& begin_record) {
    std::uint64_t call = 0;
    bool wake = false;
    {
        // The call and its begin record enter under one lock, so no watchdog record can list the
        // call ahead of its beginning.
        std::lock_guard lock(mutex_);
        call = call_counter_.fetch_add(1) + 1;
        open_calls_.emplace(call, OpenCall{operation, start_us});
        try {
            begin_record["call"] = call;
            wake = push_locked(std::move(begin_record));
        } catch (...) {
            // Without this, a call whose begin record failed would appear as pending in every
            // later watchdog record.
            open_calls_.erase(call);
            throw;
        }
    }
    if (wake) wake_.notify_one();
    return call;
}

void Recorder::close_call(std::uint64_t call, nlohmann::json&& end_record) noexcept {
    try {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            // Removed before the record is pushed, so the call stops being pending even when no
            // session is open to take the record.
            open_calls_.erase(call);
            wake = push_locked(std::move(end_record));
        }
        if (wake) wake_.notify_one();
    } catch (...) {
        // The lock is already released here by unwinding; erasing a call that is gone does
        // nothing.
        forget_call(call);
    }
}

void Recorder::forget_call(std::uint64_t call) noexcept {
    std::lock_guard lock(mutex_);
    open_calls_.erase(call);
}

void Recorder::pulse(std::uint32_t stage) noexcept {
    // Takes no lock, so the service loop is not held up. The two values are stored separately, and
    // a reader may see a new stage with the previous time.
    service_stage_.store(stage, std::memory_order_relaxed);
    pulse_us_.store(mono_us(), std::memory_order_relaxed);
}

std::uint64_t Recorder::next_archive_number() noexcept { return archive_counter_.fetch_add(1) + 1; }

bool Recorder::queue_archive(PendingArchive&& archive) {
    {
        std::lock_guard lock(mutex_);
        // A refusal leaves the archive with the caller. The count includes the copy in progress,
        // since the writer lowers it only when one finishes.
        if (!session_open_ || archives_pending_ >= kArchivePendingLimit) return false;
        incoming_archives_.push_back(std::move(archive));
        ++archives_pending_;
    }
    wake_.notify_one();
    return true;
}

nlohmann::json Recorder::watchdog_record_locked(std::uint64_t now_us) {
    nlohmann::json pending = nlohmann::json::array();
    for (const auto& [call, entry] : open_calls_) {
        // A start later than now_us would wrap the unsigned difference into a huge age, so it is
        // reported as 0.
        pending.push_back(nlohmann::json{{"age_us", now_us >= entry.start_us ? now_us - entry.start_us : 0},
                                         {"call", call},
                                         {"handle", entry.handle},
                                         {"op", entry.operation},
                                         {"tid", entry.thread_id}});
    }
    const std::uint64_t pulse = pulse_us_.load(std::memory_order_relaxed);
    return nlohmann::json{{"dropped_events", dropped_events_},
                          {"event", "watchdog"},
                          {"pending_calls", std::move(pending)},
                          {"service_loop_age_us", pulse != 0 && pulse <= now_us ? now_us - pulse : 0},
                          {"service_loop_seen", pulse != 0},
                          {"service_stage", service_stage_.load(std::memory_order_relaxed)}};
}

void Recorder::run(WriterSettings settings) noexcept {
    // Declared outside the try block so that writer_failed can still drop the unfinished copies.
    std::deque<PendingArchive> archives;
    try {
        write_session(settings, archives);
    } catch (...) {
        writer_failed(settings, archives);
    }
}

// Each pass waits for work, takes the queue under the lock, writes and flushes it unlocked, then
// advances one program copy by a slice. An exception leaves through run, which ends the session in
// writer_failed.
void Recorder::write_session(const WriterSettings& settings, std::deque<PendingArchive>& archives) {
    std::ofstream out(settings.folder / record_file_name(0), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(kRecorderOpenError);
    std::uint64_t file_number = 0;
    std::uintmax_t file_bytes = 0;
    // Due at once, so the first pass already writes a watchdog record.
    std::uint64_t next_watchdog_us = mono_us();
    std::deque<std::string> lines;
    // The program copies of this session that are still in its folder.
    KeptArchives kept(settings.archive_kept_bytes);
    std::vector<nlohmann::json> archive_notes;

    for (;;) {
        // Called without mutex_, so the hook may push records itself.
        if (settings.before_pass) settings.before_pass();
        bool last_pass = false;
        {
            std::unique_lock lock(mutex_);
            // While a program copy is in progress the writer does not sleep.
            if (archives.empty() && incoming_archives_.empty()) {
                // The time limit lets watchdog records continue while no producer writes anything.
                wake_.wait_for(lock, kWriterWakeInterval,
                               [this] { return stop_ || !queue_.empty() || !incoming_archives_.empty(); });
            }
            const std::uint64_t now_us = mono_us();
            if (now_us >= next_watchdog_us) {
                // The result is ignored: the writer is awake, and this record leaves with the swap
                // below.
                push_locked(watchdog_record_locked(now_us));
                next_watchdog_us = now_us + kWatchdogIntervalUs;
            }
            while (!incoming_archives_.empty()) {
                archives.push_back(std::move(incoming_archives_.front()));
                incoming_archives_.pop_front();
            }
            if (stop_ && archives.empty()) {
                // Copies handed over before the shutdown are finished first;
                // then the session end record is the last record accepted.
                push_locked(nlohmann::json{{"dropped_events", dropped_events_}, {"event", "session_end"}});
                session_open_ = false;
                last_pass = true;
            }
            // `lines` was cleared in the last pass, so producers get an empty queue back, and the
            // disk writes below do not hold them up.
            lines.swap(queue_);
        }

        for (const std::string& line : lines) {
            // The 1 is the line break. With a limit of 1000 and 950 bytes written, a line of 60
            // would make 1011 and so opens the next file. A line above the limit on its own is
            // still written whole.
            if (file_bytes + line.size() + 1 > settings.file_bytes) {
                out.close();
                if (file_number + 1 >= kRecordFilesKept) {
                    std::error_code ignored;
                    // File 0, which holds the start of the session, is never the one removed. If
                    // four files were kept, moving from file 3 to 4 would remove file 1 and leave
                    // 0, 2, 3 and 4.
                    fs::remove(settings.folder / record_file_name(file_number + 1 - (kRecordFilesKept - 1)), ignored);
                }
                ++file_number;
                // A failed open shows at the flush below.
                out.open(settings.folder / record_file_name(file_number), std::ios::binary | std::ios::trunc);
                file_bytes = 0;
            }
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
            out.put('\n');
            file_bytes += line.size() + 1;
        }
        lines.clear();
        // Flushed on every pass, so that the records reach the system even if the process dies
        // later.
        out.flush();
        if (!out) throw std::runtime_error(kRecorderWriterFailure);
        if (last_pass) {
            out.close();
            return;
        }

        if (!archives.empty()) {
            // Only the front copy advances, one slice per pass and without the lock, so records
            // are written between slices and copies finish in the order they were queued.
            const bool finished = archives.front().copy_slice(settings.folder, kArchiveSliceBytes, kept, archive_notes);
            if (finished) {
                archive_notes.push_back(archives.front().outcome());
                archives.pop_front();
            }
            // Removal notes from make_room can exist before the copy is finished, and they are not
            // held back for it.
            if (finished || !archive_notes.empty()) {
                std::lock_guard lock(mutex_);
                if (finished) --archives_pending_;
                // These are written in the next pass. The session end waits until no archive is
                // left, so the notes still come before it.
                for (nlohmann::json& note : archive_notes) push_locked(std::move(note));
            }
            archive_notes.clear();
        }
    }
}

void Recorder::writer_failed(const WriterSettings& settings, std::deque<PendingArchive>& archives) noexcept {
    // The destructors close the files and remove a partial copy.
    archives.clear();
    // Told first: whoever sees the recorder stopped finds the reason out.
    try {
        if (settings.report_failure) {
            settings.report_failure(kRecorderWriterFailure);
        } else {
            std::fputs(kRecorderWriterFailure, stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
    } catch (...) {
    }
    // Closes the session for producers: later records are discarded, and the queue does not grow
    // with nobody to empty it.
    std::lock_guard lock(mutex_);
    running_.store(false, std::memory_order_release);
    session_open_ = false;
    queue_.clear();
    incoming_archives_.clear();
    archives_pending_ = 0;
}

void initialize(const fs::path& directory, bool enabled, const RecorderOptions& options) {
    if (!enabled) return;
    Recorder::instance().start(directory, options);
}

void initialize(const fs::path& directory, bool enabled) { initialize(directory, enabled, RecorderOptions{}); }

void initialize_held(const fs::path& directory, bool enabled) {
    RecorderOptions options;
    options.held = true;
    initialize(directory, enabled, options);
}

void keep_session() { Recorder::instance().keep(); }

bool enabled() { return Recorder::instance().running(); }

// For a held session this is the planned folder, which does not exist yet; after an ordinary
// shutdown it still names the session that ended.
fs::path directory() { return Recorder::instance().session_directory(); }

void shutdown() { Recorder::instance().shutdown(); }

void initialize_faults(const fs::path&, bool) {}

fs::path fault_directory() { return {}; }

}  // namespace palvorin::driver::serial_flight
