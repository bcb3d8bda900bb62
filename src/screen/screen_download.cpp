/*
 * Sends one file to the touch screen over a serial port as numbered, checksummed blocks. A
 * Download object runs the exchange in a fixed order: announce at the command baud rate, switch
 * speed, synchronize, name, blocks, finish, and back to the command rate. During the block phase,
 * next_, lowest_, in_flight_ and bytes_in_flight_ together describe the send window;
 * acknowledgements move it forward, while time-outs and resend requests move it back. Screen
 * replies arrive through one Replies reader, whose empty result means that the deadline passed.
 */
#include "screen/screen_download.hpp"

#include <zlib.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/number_scan.hpp"
#include "screen/screen_download_frame.hpp"
#include "screen/screen_download_replies.hpp"

namespace palvorin::driver {

ScreenDownloadClock complete_screen_download_clock(ScreenDownloadClock clock) {
    if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
    if (!clock.sleep) clock.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    return clock;
}

void check_screen_download(std::string_view name, std::uint64_t size) {
    // The explicit length 4 keeps the NUL in the searched set; without it the literal would end
    // before that character.
    if (name.empty() || name.find_first_of(std::string_view("\n\r#\0", 4)) != std::string_view::npos) {
        throw std::invalid_argument(kInvalidScreenFilenameMessage);
    }
    if (size > kMaxScreenFileBytes) throw std::invalid_argument(kScreenFileTooLargeMessage);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kResendPrefix = "#DL RESEND ";
constexpr std::string_view kOkPrefix = "#DL OK ";
constexpr std::string_view kNamePrefix = "#DL NAME ";
constexpr std::string_view kDonePrefix = "#DL DONE ";
constexpr std::string_view kSyncOk = "#DL SYNC OK";

// Raw deflate (no zlib or gzip wrapper), level 6, 32 KiB window.
std::string deflate_raw(std::string_view content) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error(kScreenCompressionInitMessage);
    }
    std::string out;
    std::vector<unsigned char> chunk(kScreenDeflateChunkBytes);
    std::size_t offset = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // New input is handed over only when zlib has used up the previous piece, since next_in
        // and avail_in track what is left of it.
        if (stream.avail_in == 0 && offset < content.size()) {
            // Fed in pieces so that sizes beyond the range of uInt stay safe.
            const std::size_t piece = std::min<std::size_t>(content.size() - offset, 1u << 30);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + offset));
            stream.avail_in = static_cast<uInt>(piece);
            offset += piece;
        }
        // Z_FINISH is given from the last piece on and repeated until Z_STREAM_END. Empty content
        // gets it on the first call and still yields a short, non-empty stream, hence one block.
        const int flush = offset == content.size() ? Z_FINISH : Z_NO_FLUSH;
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        status = deflate(&stream, flush);
        // Z_BUF_ERROR only says that no progress was possible in this call; the next round
        // supplies fresh output space, so it is not fatal.
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            deflateEnd(&stream);
            throw std::runtime_error(kScreenCompressionFailedMessage);
        }
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
    }
    deflateEnd(&stream);
    return out;
}

// Splits at runs of white space and yields no empty words. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsClassicSpace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !IsClassicSpace(text[i])) ++i;
        if (i > start) result.push_back(text.substr(start, i - start));
    }
    return result;
}

// State of a single download; the counters are never reset, so run() is meant to be called once
// per object. The name, the content and the progress callback are held by reference or view and
// must outlive it.
class Download {
public:
    Download(ScreenDownloadPort port, ScreenDownloadClock clock, const std::string& name,
             std::string_view content, bool compress, const std::function<void(int)>& progress,
             std::stop_token stop)
        : port_(std::move(port)),
          clock_(complete_screen_download_clock(std::move(clock))),
          stop_(std::move(stop)),
          replies_(port_, clock_, stop_),
          name_(name),
          content_(content),
          compress_(compress),
          progress_(progress) {}

    std::string run() {
        check_screen_download(name_, content_.size());
        check_stop();
        if (compress_) {
            compressed_ = deflate_raw(content_);
            payload_ = compressed_;
        } else {
            payload_ = content_;
        }
        // Rounds up: 4097 payload bytes give (4097 + 2047) / 2048 = 3 blocks, the last holding one
        // byte. An empty payload gives 0 blocks, and send_blocks then returns at once.
        block_count_ = (payload_.size() + kScreenBlockBytes - 1) / kScreenBlockBytes;

        // The announcement and its READY reply still travel at the command rate; a refusal throws
        // before the rate is touched, so nothing needs restoring.
        announce();
        port_.set_baud(kScreenDownloadBaud);
        try {
            synchronize();
            send_name();
            send_blocks();
            std::string saved = finish();
            port_.set_baud(kScreenCommandBaud);
            return saved;
        } catch (...) {
            // A second exception from set_baud is swallowed here so that the outer `throw`
            // rethrows the first one.
            try {
                port_.set_baud(kScreenCommandBaud);
            } catch (...) {
                // The original failure is the one worth reporting.
            }
            throw;
        }
    }

private:
    Clock::time_point now() const { return clock_.now(); }

    void announce() {
        // SIZE is the length of the original content even when the blocks carry its compressed
        // form.
        std::string start = "$DOWNLOAD_START SIZE=" + std::to_string(content_.size()) + " BAUD=1500000";
        start += compress_ ? " COMP=deflate\n" : "\n";
        port_.write(start);
        const std::string reply = replies_.next(now() + kScreenReadyTimeout, true);
        const auto list = words(reply);
        auto has = [&](std::string_view word) { return std::find(list.begin(), list.end(), word) != list.end(); };
        // The compression word must match the request both ways: missing although asked for, or
        // present although not, is a refusal. A time-out gives an empty reply, thus no words, and
        // fails here too.
        const bool accepted = list.size() >= 2 && list[1] == "READY" && has("V=3") && has("BAUD=1500000") &&
                              has("COMP=deflate") == compress_;
        if (!accepted) throw std::runtime_error(kScreenReadyMessage);
    }

    void check_stop() const {
        if (stop_.stop_requested()) throw std::runtime_error(kScreenTransferStoppedMessage);
    }

    void synchronize() {
        clock_.sleep(kScreenBaudSettle);
        check_stop();
        for (int attempt = 0; attempt < kScreenSyncAttempts; ++attempt) {
            port_.write("$DOWNLOAD_SYNC\n");
            // Anything but the expected answer uses up the attempt, including an empty reply after
            // 200 ms; five silent attempts take about one second.
            if (replies_.next(now() + kScreenSyncTimeout, false) == kSyncOk) return;
        }
        throw std::runtime_error(kScreenSyncMessage);
    }

    void send_name() {
        port_.write("#" + name_ + "#\n");
        // One deadline covers the whole loop, so late sync answers cannot extend the wait.
        const Clock::time_point deadline = now() + kScreenNameTimeout;
        for (;;) {
            const std::string reply = replies_.next(deadline, false);
            if (reply == kSyncOk) continue;  // late answer to an earlier sync
            // Only a non-empty name is required here; finish() compares it with the requested one.
            if (reply.size() > kNamePrefix.size() && reply.starts_with(kNamePrefix)) return;
            throw std::runtime_error(kScreenNameMessage);
        }
    }

    // Waits longer while blocks remain to be sent and only 300 ms once the last one is out.
    // Depends on next_, so it must run after the window has moved.
    void reset_ack_deadline() {
        ack_deadline_ = now() + (next_ <= block_count_ ? Clock::duration(kScreenAckTimeout)
                                                       : Clock::duration(kScreenLastAckTimeout));
    }

    // Moves the window back so that `block` is the next to be sent, and forgets the frames in
    // flight. The count per block lasts for the whole download: five rewinds to a block pass, the
    // sixth throws. `block` may equal next_, which drops everything in flight as received.
    void rewind(std::uint64_t block) {
        if (block < 1 || block > block_count_ || block > next_ || ++retries_[block] > kScreenMaxBlockRetries) {
            throw std::runtime_error(kScreenRetryMessage);
        }
        next_ = block;
        lowest_ = block;
        in_flight_.clear();
        bytes_in_flight_ = 0;
    }

    // A resend request; one for a block the screen has already acknowledged
    // contradicts that acknowledgement and never moves the window back.
    // True when the window was rewound.
    bool resend_from(std::uint64_t block) {
        // Block 0 is not caught here; it falls through to rewind, which throws.
        if (block >= 1 && block < lowest_) return false;
        rewind(block);
        return true;
    }

    // Acknowledgements are cumulative: with lowest_ 3 and next_ 7, an OK for 5 releases blocks 3,
    // 4 and 5 and leaves lowest_ at 6. The caller must ensure lowest_ <= block < next_, or the
    // deque would run empty.
    void acknowledge(std::uint64_t block) {
        for (; lowest_ <= block; ++lowest_) {
            bytes_in_flight_ -= in_flight_.front();
            in_flight_.pop_front();
        }
        if (progress_) progress_(static_cast<int>(block * 100 / block_count_));
    }

    // Sends frames while they fit in the window; true when the last block went.
    bool fill_window() {
        bool sent_last = false;
        while (next_ <= block_count_) {
            // A frame that did not fit stays in frame_ and is reused on the next call instead of
            // being built again.
            if (frame_block_ != next_) {
                const std::size_t offset = (next_ - 1) * kScreenBlockBytes;
                build_screen_block_frame(next_, payload_.substr(offset, kScreenBlockBytes), frame_);
                frame_block_ = next_;
            }
            // An unescaped full block with a one-digit number takes 18 + 2048 = 2066 bytes, so
            // three fit (6198) and a fourth (8264) waits. Even a fully escaped block stays below
            // the limit, so an empty window can take a frame.
            if (bytes_in_flight_ + frame_.size() > kScreenWindowBytes) break;
            check_stop();
            port_.write(frame_);
            in_flight_.push_back(frame_.size());
            bytes_in_flight_ += frame_.size();
            sent_last = next_ == block_count_;
            ++next_;
        }
        return sent_last;
    }

    // Alternates between filling the window and handling one reply until every block is
    // acknowledged. Replies that are malformed, stale or of another kind change nothing and do not
    // extend the deadline, so chatter cannot hold off a time-out.
    void send_blocks() {
        ack_deadline_ = now() + kScreenAckTimeout;
        for (;;) {
            if (fill_window()) ack_deadline_ = now() + kScreenLastAckTimeout;
            if (lowest_ > block_count_) return;
            const std::string reply = replies_.next(ack_deadline_, false);
            std::uint64_t block = 0;
            // No reply in time: everything from the oldest unacknowledged block on is sent again.
            if (reply.empty()) {
                rewind(lowest_);
                reset_ack_deadline();
            } else if (reply.starts_with(kResendPrefix)) {
                if (decimal(std::string_view(reply).substr(kResendPrefix.size()), block) && resend_from(block)) {
                    reset_ack_deadline();
                }
            } else if (reply.starts_with(kOkPrefix)) {
                // An OK for a block already released or not yet sent is ignored; acknowledge
                // relies on this range.
                if (decimal(std::string_view(reply).substr(kOkPrefix.size()), block) && block >= lowest_ &&
                    block < next_) {
                    acknowledge(block);
                    reset_ack_deadline();
                }
            }
        }
    }

    std::string finish() {
        // BLOCKS counts the blocks as sent, while SIZE and CRC32 describe the uncompressed
        // content, so the screen's result is checked against the original file.
        std::string message = std::string(1, kScreenFrameStart) + "$DOWNLOAD_FINISH BLOCKS=" +
                              std::to_string(block_count_) + " SIZE=" + std::to_string(content_.size()) +
                              " CRC32=" + crc(content_) + "\n";
        port_.write(message);
        const Clock::time_point deadline = now() + kScreenDoneTimeout;
        const std::string expected = std::string(kDonePrefix) + name_ + " size=" +
                                     std::to_string(content_.size()) + " blocks=" + std::to_string(block_count_);
        for (;;) {
            const std::string reply = replies_.next(deadline, false);
            if (reply.empty()) throw std::runtime_error(kScreenNoDoneMessage);
            std::uint64_t block = 0;
            if (reply.starts_with(kResendPrefix)) {
                // Every block is acknowledged by now, so a request for one of
                // them is stale and ignored; one outside the file is an error.
                if (decimal(std::string_view(reply).substr(kResendPrefix.size()), block) &&
                    (block < 1 || block > block_count_)) {
                    throw std::runtime_error(kScreenRetryMessage);
                }
            } else if (reply.starts_with(kDonePrefix)) {
                // The text after the block count must be a space or nothing; otherwise "blocks=12"
                // would also accept "blocks=123".
                const bool matches = reply.starts_with(expected) &&
                                     (reply.size() == expected.size() || reply[expected.size()] == ' ');
                if (!matches) throw std::runtime_error(kScreenDoneMismatchMessage);
                return name_;
            }
        }
    }

    ScreenDownloadPort port_;
    ScreenDownloadClock clock_;
    std::stop_token stop_;
    // Keeps references to port_ and clock_, so both must be declared before it and the object must
    // not be copied or moved.
    Replies replies_;
    const std::string& name_;
    std::string_view content_;
    bool compress_;
    const std::function<void(int)>& progress_;

    std::string compressed_;
    // Views either compressed_ or content_; compressed_ must not change once this is set.
    std::string_view payload_;
    std::uint64_t block_count_ = 0;

    std::uint64_t next_ = 1;
    std::uint64_t lowest_ = 1;
    std::deque<std::size_t> in_flight_;  // frame lengths of blocks lowest_ .. next_ - 1
    std::size_t bytes_in_flight_ = 0;
    std::unordered_map<std::uint64_t, int> retries_;
    Clock::time_point ack_deadline_{};
    std::string frame_;
    std::uint64_t frame_block_ = 0;  // block whose frame is in frame_, 0 for none
};

}  // namespace

std::string download_screen_file(ScreenDownloadPort port, const std::string& name, std::string_view content,
                                 bool compress, const std::function<void(int)>& progress,
                                 ScreenDownloadClock clock, std::stop_token stop) {
    Download download(std::move(port), std::move(clock), name, content, compress, progress, std::move(stop));
    return download.run();
}

}  // namespace palvorin::driver
