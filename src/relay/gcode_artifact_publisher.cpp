/*
 * Runs artifact uploads on one worker thread that shares a fixed set of slots with the calling
 * thread. submit checks a request, puts it in a free slot and queues the slot's index; run takes
 * the index and does the work with the mutex released; poll collects the result and frees the
 * slot. For each file, build reads and hashes the bytes, writes a snapshot, gives it to the
 * adapter and records the returned URL in the manifest. Cancellation is cooperative: the stop
 * flag, the slot's flag and the deadline are tested between steps.
 */
#include "relay/gcode_artifact_publisher.hpp"

#include "base/fingerprint.hpp"
#include "base/random_uuid.hpp"
#include "base/regular_file.hpp"
#include "https/auth_rules.hpp"
#include "relay/gcode_upload_defaults.hpp"
#include "relay/oss_endpoint.hpp"
#include "relay/oss_upload_adapter.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace palvorin::driver {
namespace {

namespace fs = std::filesystem;

bool has_control_byte(const std::string& text) {
    for (const char c : text) {
        // A plain char may be signed, and bytes from 128 up would then compare as less than 32;
        // the cast lets UTF-8 text pass.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) return true;
    }
    return false;
}

// Empty or made only of bytes up to 32.
bool blank(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 32) return false;
    }
    return true;
}

// Space, tab, line feed and carriage return at either end.
std::string trim_ends(const std::string& text) {
    constexpr std::string_view kSpace = " \t\n\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// The limits count bytes. The device id must hold something visible, while the job, source file
// and task ids may be blank: build then generates a job id and leaves the other two out.
bool valid_request(const GcodeArtifactRequest& request) {
    if (request.id == 0 || !valid_auth_token(request.token)) return false;
    if (request.deviceId.empty() || request.deviceId.size() > kMaxGcodeArtifactDeviceIdBytes ||
        blank(request.deviceId) || has_control_byte(request.deviceId)) {
        return false;
    }
    if (request.jobId.size() > kMaxGcodeArtifactJobIdBytes || has_control_byte(request.jobId)) return false;
    if (request.sourceFileId.size() > kMaxGcodeArtifactSourceFileIdBytes || has_control_byte(request.sourceFileId)) {
        return false;
    }
    if (request.taskId.size() > kMaxGcodeArtifactTaskIdBytes || has_control_byte(request.taskId)) return false;
    if (request.files.empty() || request.files.size() > kMaxGcodeArtifactFiles) return false;
    for (const GcodeArtifactFile& file : request.files) {
        // A path such as "jobs/" has no file name, and build needs one to name the snapshot.
        if (file.path.empty() || file.path.filename().empty() || file.kind.size() > kMaxGcodeArtifactKindBytes) {
            return false;
        }
    }
    return true;
}

// For 1500 ms after the epoch this gives "1970-01-01T00:00:01.500Z". gmtime_r fills the local
// struct, so the worker does not share gmtime's static buffer with other threads.
std::string utc_now_millis() {
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis % 1000));
    return text.data();
}

// The suffix counts from 1 like the manifest's "order": kinds "", "" and "roughing" become
// "gcode", "gcode_2" and "roughing".
std::string manifest_kind(const std::string& kind, std::size_t index) {
    if (kind == "roughing" || kind == "finishing") return kind;
    if (index == 0) return "gcode";
    return "gcode_" + std::to_string(index + 1);
}

// Removes the snapshot folder whatever happens to the request.
class SnapshotFolder {
public:
    SnapshotFolder() {
        path_ = fs::temp_directory_path() / (std::string(kArtifactSnapshotPrefix) + random_uuid_v4());
        std::error_code error;
        // create_directory returns false for a name that already exists, so an existing folder is
        // refused instead of shared. The destructor does not run after this throw, so that folder
        // is not removed either.
        if (!fs::create_directory(path_, error) || error) {
            path_.clear();
            throw ArtifactError(kArtifactSnapshotDirError);
        }
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    ~SnapshotFolder() {
        if (path_.empty()) return;
        // The error_code overload keeps a file system error from being thrown out of the
        // destructor, which would end the process.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    SnapshotFolder(const SnapshotFolder&) = delete;
    SnapshotFolder& operator=(const SnapshotFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file's bytes in memory, counted in the publisher's held bytes while they
// live.
class HeldContent {
public:
    explicit HeldContent(std::atomic<std::uint64_t>& held) : held_(held) {}
    // Gives back exactly what allocate counted, also when an exception unwinds the read.
    ~HeldContent() { held_.fetch_sub(counted_); }
    HeldContent(const HeldContent&) = delete;
    HeldContent& operator=(const HeldContent&) = delete;

    // Room for `size` bytes, counted from now on.
    char* allocate(std::size_t size) {
        bytes_.assign(size, '\0');
        // The subtraction is unsigned but still right for a smaller second size: going from 100 to
        // 40 adds 2^64 - 60, which wraps to minus 60. Counting after assign leaves the total
        // untouched if the allocation throws.
        held_.fetch_add(size - counted_);
        counted_ = size;
        return bytes_.data();
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::atomic<std::uint64_t>& held_;
    std::string bytes_;
    std::uint64_t counted_ = 0;
};

}  // namespace

// The mutex guards the queue and each slot's state, id, request and result. The two flags and the
// byte count are atomic because they are also read without it.
class GcodeArtifactPublisher::Impl {
public:
    // submit moves a slot from 0 to 1, run to 2 and then 3, and poll back to 0. A finished slot
    // stays taken until polled, so four uncollected results make submit refuse new work.
    struct Slot {
        int state = 0;  // 0 free, 1 queued, 2 running, 3 finished
        std::uint64_t id = 0;
        // The worker reads this through the cancellation predicate while the mutex is free, hence
        // the atomic.
        std::atomic<bool> cancel{false};
        GcodeArtifactRequest request;
        std::optional<GcodeArtifactEvent> result;
    };

    Impl(GcodeUploadAdapter upload, Clock steady) : adapter(std::move(upload)), clock(std::move(steady)) {
        // Calling an empty std::function throws, and publish calls the clock outside its try block
        // in a noexcept method, so a usable clock must be in place before the worker starts.
        if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    }

    void run() noexcept {
        std::unique_lock lock(mutex);
        for (;;) {
            // The predicate also absorbs wake-ups without work, such as the one from cancel: the
            // worker goes back to sleep.
            wake.wait(lock, [&] { return stopping.load() || !fifo.empty(); });
            // Stopping is tested before the queue is read, so requests still queued are dropped
            // without a result.
            if (stopping.load()) return;
            const std::size_t index = fifo.front();
            fifo.pop_front();
            // The slots are a fixed array, so this reference stays valid while the mutex is free,
            // and state 2 keeps submit from reusing the slot meanwhile.
            Slot& slot = slots[index];
            slot.state = 2;
            GcodeArtifactRequest request = std::move(slot.request);
            // Leaves the slot with no files or leases; the local request is now their holder.
            slot.request = {};
            // The upload runs unlocked, so submit, poll and cancel do not wait for it.
            lock.unlock();
            GcodeArtifactEvent result = publish(slot, request);
            request = {};  // leases go before the slot is handed back
            lock.lock();
            slot.result = std::move(result);
            slot.state = 3;
        }
    }

    GcodeArtifactEvent publish(Slot& slot, const GcodeArtifactRequest& request) noexcept {
        // The time limit starts when the worker picks the request up, so waiting in the queue does
        // not use it: a request behind a 900 s upload still gets its own 900 s.
        const auto deadline = clock() + kGcodeArtifactDeadline;
        const std::function<bool()> cancelled = [this, &slot, deadline] {
            return stopping.load() || slot.cancel.load() || clock() >= deadline;
        };
        GcodeArtifactEvent event;
        event.id = request.id;
        try {
            event.manifest = build(request, cancelled);
            event.ok = true;
            return event;
        } catch (const ArtifactError& error) {
            event.error = error.what();
        } catch (...) {
            // Other exceptions lose their text. If the request was cancelled or ran out of time by
            // then, that is reported as the cause.
            event.error = cancelled() ? kArtifactCancelled : kArtifactFailed;
        }
        event.ok = false;
        event.manifest = nullptr;
        return event;
    }

    nlohmann::json build(const GcodeArtifactRequest& request, const std::function<bool()>& cancelled) {
        const auto check = [&] {
            // The predicate does not say which cause applied, so an expired deadline and a
            // stopping publisher also read as "cancelled".
            if (cancelled()) throw ArtifactError(kArtifactCancelled);
        };
        check();
        nlohmann::json manifest = nlohmann::json::object();
        manifest["cmd"] = "prepare_job";
        manifest["type"] = "gcode_ready";
        manifest["protocolVersion"] = 1;
        manifest["deviceId"] = trim_ends(request.deviceId);
        // Blank ids get a fresh UUID and others lose their outer spaces, so " job7 " becomes
        // "job7". The manifest id repeats the same value.
        const std::string job = blank(request.jobId) ? random_uuid_v4() : trim_ends(request.jobId);
        manifest["jobId"] = job;
        manifest["manifestId"] = job;
        manifest["createdAt"] = utc_now_millis();
        manifest["files"] = nlohmann::json::array();
        // Unlike the device and job ids, these two are sent untrimmed, and a blank one leaves its
        // key out altogether.
        if (!blank(request.taskId)) manifest["taskId"] = request.taskId;
        if (!blank(request.sourceFileId)) manifest["sourceFileId"] = request.sourceFileId;

        const SnapshotFolder folder;
        for (std::size_t i = 0; i < request.files.size(); ++i) {
            const GcodeArtifactFile& file = request.files[i];
            check();
            // Each file gets its own numbered folder, so two files with the same name from
            // different places do not collide and the snapshot can keep the original name.
            const fs::path index_dir = folder.path() / std::to_string(i);
            const fs::path snapshot = index_dir / file.path.filename();
            std::error_code error;
            std::string digest;
            std::uint64_t size = 0;
            {
                // The file's bytes live only while they are hashed and
                // copied into the snapshot: the upload streams the snapshot
                // from disk, so nothing of a large file stays in memory
                // during it.
                HeldContent content(held_bytes);
                read_whole(file.path, check, content);
                digest = fingerprint_job(content.bytes());
                // Hashing is given no cancellation check of its own, so ask again before writing
                // to disk.
                check();
                if (!fs::create_directory(index_dir, error) || error) throw ArtifactError(kArtifactSnapshotError);
                write_snapshot(snapshot, content.bytes());
                // Size, digest and snapshot come from the same bytes in memory, so they agree even
                // if the task file changes later.
                size = content.bytes().size();
            }

            // The snapshot belongs to this request and needs no lease. The kind is passed as
            // submitted, not as manifest_kind rewrites it.
            GcodeArtifactFile upload{snapshot, file.kind, nullptr};
            std::string url;
            try {
                url = adapter(upload, request.token, cancelled);
            } catch (const ArtifactError&) {
                // An ArtifactError from the adapter keeps its text up to the event; anything else
                // is replaced by a fixed text below.
                throw;
            } catch (...) {
                throw ArtifactError(cancelled() ? kArtifactCancelled : kArtifactAdapterFailed);
            }
            // The adapter may return normally after a cancellation; this keeps such a file out of
            // the manifest.
            check();
            try {
                (void)parse_endpoint(url, true);
            } catch (...) {
                throw ArtifactError(kArtifactDownloadUrlError);
            }
            manifest["files"].push_back({{"order", static_cast<std::uint64_t>(i + 1)},
                                         {"kind", manifest_kind(file.kind, i)},
                                         {"fileName", file.path.filename().string()},
                                         {"url", url},
                                         {"sizeBytes", size},
                                         {"sha256", digest}});
            // Dropping each snapshot after its upload keeps at most one on disk in the normal
            // case. An error is left to the folder's destructor, which removes the whole tree.
            fs::remove_all(index_dir, error);
        }
        check();
        return manifest;
    }

    // Reads exactly the size found at opening, then probes for one more byte, so a file that
    // shrank or grew meanwhile is refused and not published in part.
    static void read_whole(const fs::path& path, const std::function<void()>& check, HeldContent& content) {
        std::error_code error;
        // A missing path also ends here, with the invalid-file text and not the open error.
        const auto status = fs::status(path, error);
        if (error || !fs::is_regular_file(status)) throw ArtifactError(kArtifactInvalidFile);
        int fd = -1;
        std::uint64_t size = 0;
        try {
            RegularFile file(path);
            size = file.size();
            if (size == 0) throw ArtifactError(kArtifactInvalidFile);
            // The descriptor must outlive `file`, which ends with this block; from here on Closer
            // is responsible for it.
            fd = file.release();
        } catch (const FileReadError& failure) {
            throw ArtifactError(failure.failure() == FileReadFailure::NotRegular ? kArtifactInvalidFile
                                                                                 : kArtifactOpenError);
        }
        // Set up before the allocation and the checks, since each of them can throw and the
        // descriptor must still be closed.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        char* const bytes = content.allocate(static_cast<std::size_t>(size));
        std::size_t got = 0;
        while (got < size) {
            check();
            // A size of 150000 asks for 65536, 65536 and then 18928 bytes. read may return less,
            // so the loop advances by what arrived.
            const std::size_t want = std::min<std::size_t>(kGcodeArtifactReadPieceBytes, size - got);
            const ssize_t n = ::read(fd, bytes + got, want);
            if (n < 0) {
                // An interrupted read is no failure; the retry passes the cancellation check
                // again.
                if (errno == EINTR) continue;
                throw ArtifactError(kArtifactChanged);
            }
            // End of file before the expected size means that the file became shorter.
            if (n == 0) throw ArtifactError(kArtifactChanged);
            got += static_cast<std::size_t>(n);
        }
        char extra = 0;
        ssize_t n = 0;
        do {
            n = ::read(fd, &extra, 1);
        } while (n < 0 && errno == EINTR);
        // Only 0, the end of file, is accepted here: 1 means that the file grew, and a read error
        // is reported the same way.
        if (n != 0) throw ArtifactError(kArtifactChanged);
    }

    static void write_snapshot(const fs::path& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        // The stream records failures instead of throwing, and close flushes the last bytes, so
        // one test after it covers opening, writing and flushing.
        if (!out) throw ArtifactError(kArtifactSnapshotWriteError);
    }

    GcodeUploadAdapter adapter;
    Clock clock;
    std::array<Slot, kGcodeArtifactSlots> slots;
    std::deque<std::size_t> fifo;
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> held_bytes{0};
    // Must be joined before this object goes, because destroying a joinable std::thread ends the
    // process.
    std::thread worker;
};

std::string resolve_gcode_upload_url(const std::string& uploadUrl) {
    std::string url = uploadUrl;
    if (url.empty()) {
        // A variable that is set but empty counts as unset and falls through to the built-in
        // endpoint.
        if (const char* named = std::getenv(kGcodeUploadUrlVariable); named != nullptr && *named != '\0') {
            url = named;
        } else {
            url = built_in_gcode_upload_url();
        }
    }
    if (url.empty()) throw std::invalid_argument(kArtifactEndpointMissing);
    (void)parse_endpoint(url, false);
    return url;
}

// The URL is resolved before the delegated constructor runs, so a bad one throws before a thread
// exists.
GcodeArtifactPublisher::GcodeArtifactPublisher(const std::string& uploadUrl)
    : GcodeArtifactPublisher(production_adapter(resolve_gcode_upload_url(uploadUrl))) {}

GcodeArtifactPublisher::GcodeArtifactPublisher(GcodeUploadAdapter adapter, Clock clock) {
    if (!adapter) throw std::invalid_argument(kArtifactAdapterNotCallable);
    impl_ = std::make_unique<Impl>(std::move(adapter), std::move(clock));
    // Started last, when every member it uses is ready. The raw pointer stays valid because the
    // destructor joins the thread before impl_ is released.
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

GcodeArtifactPublisher::~GcodeArtifactPublisher() {
    {
        // The flag is set under the mutex so that it cannot slip in between the worker's test and
        // its sleep; the notification would then be lost and join would hang.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping.store(true);
        for (Impl::Slot& slot : impl_->slots) slot.cancel.store(true);
    }
    impl_->wake.notify_all();
    // Waits until the running request reaches its next check, so an adapter that ignores the
    // predicate delays this until it returns.
    if (impl_->worker.joinable()) impl_->worker.join();
}

bool GcodeArtifactPublisher::submit(GcodeArtifactRequest request) {
    if (!valid_request(request)) return false;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping.load()) return false;
        Impl::Slot* free_slot = nullptr;
        std::size_t free_index = 0;
        // The scan goes on after a free slot is found, because a later one may hold the same id:
        // with slot 0 free and id 7 in slot 2, a second request 7 is refused.
        for (std::size_t i = 0; i < impl_->slots.size(); ++i) {
            Impl::Slot& slot = impl_->slots[i];
            if (slot.state != 0) {
                if (slot.id == request.id) return false;
            } else if (free_slot == nullptr) {
                free_slot = &slot;
                free_index = i;
            }
        }
        if (free_slot == nullptr) return false;
        free_slot->id = request.id;
        // A flag left from the slot's previous request would cancel this one at its first check.
        free_slot->cancel.store(false);
        free_slot->request = std::move(request);
        free_slot->result.reset();
        free_slot->state = 1;
        impl_->fifo.push_back(free_index);
    }
    impl_->wake.notify_one();
    return true;
}

std::vector<GcodeArtifactEvent> GcodeArtifactPublisher::poll() {
    std::vector<GcodeArtifactEvent> events;
    std::lock_guard lock(impl_->mutex);
    for (Impl::Slot& slot : impl_->slots) {
        if (slot.state != 3) continue;
        if (slot.result) events.push_back(std::move(*slot.result));
        slot.result.reset();
        slot.state = 0;
        // Once the slot is freed, the same id may be submitted again.
        slot.id = 0;
    }
    return events;
}

std::uint64_t GcodeArtifactPublisher::content_bytes_held() const { return impl_->held_bytes.load(); }

// Just sets a flag. A queued request still takes its turn, fails at the first check in build and
// yields a "cancelled" event through poll; a finished one keeps its result, and an unknown id
// changes nothing.
void GcodeArtifactPublisher::cancel(std::uint64_t id) {
    {
        std::lock_guard lock(impl_->mutex);
        for (Impl::Slot& slot : impl_->slots) {
            if (slot.state != 0 && slot.id == id) slot.cancel.store(true);
        }
    }
    impl_->wake.notify_all();
}

}  // namespace palvorin::driver
