#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::test {

// Phases of a download as the touch screen sees them, in order.
enum class ScreenPhase { Ready, Sync, Name, Blocks, Finish };

struct ScreenPeerOptions {
    // Stop answering from this phase on (with Blocks: after the reply to
    // block `silent_after_block`).
    std::optional<ScreenPhase> silent_from;
    std::uint64_t silent_after_block = 0;
    // Answer "#DL ERR ..." in this phase (with Blocks: on block `error_block`)
    // and abort the download.
    std::optional<ScreenPhase> error_at;
    std::uint64_t error_block = 1;
    // Put GRBL "ok", a status report, "error:" (except while announcing),
    // a line without check digits and copies of the reply with wrong and
    // lowercase check digits before every reply.
    bool chatter = false;
    // First "$DOWNLOAD_SYNC" that is answered (1 = every one).
    int sync_answer_from = 1;
    // Acknowledge every n-th block received in order, and short blocks.
    std::uint64_t ack_every = 1;
    // After acknowledging this block, also ask for block 1 again (stale).
    std::uint64_t stale_resend_after = 0;
    // Blocks whose first arrival counts as damaged (as if a byte was hit on the line).
    std::set<std::uint64_t> damage_blocks;
    // Sees every reply line as it would go out (with check digits and line
    // feed) and returns the bytes to send instead.
    std::function<std::string(ScreenPhase, const std::string&)> rewrite;
};

struct ScreenPeerStats {
    std::uint64_t sync_requests = 0;
    std::uint64_t frames_accepted = 0;   // in order, CRC right
    std::uint64_t payload_bytes = 0;     // block data of the accepted frames
    std::uint64_t frames_damaged = 0;    // bad header, escape, length or CRC
    std::uint64_t frames_out_of_order = 0;
    std::uint64_t frames_repeated = 0;   // blocks that had already arrived
    std::uint64_t resend_requests = 0;
    std::uint64_t finish_messages = 0;
    std::uint64_t garbled_bytes = 0;     // bytes that arrived at the wrong rate
};

// The touch screen's side of the download protocol, fed with the bytes the
// driver sends: checks the start message, switches its own rate, answers
// syncs, the name and every block frame (unescaping, checking its CRC,
// inflating when compressed, acknowledging cumulatively, asking to resend
// from the first missing block), and answers the finish message with DONE
// after checking the whole file's size and CRC.
class ScreenPeer {
public:
    static constexpr int kCommandBaud = 115200;
    static constexpr int kDownloadBaud = 1500000;

    struct Reply {
        std::size_t offset;  // bytes of the fed input consumed when it was made
        int baud;            // rate it goes out at
        std::string bytes;
    };

    explicit ScreenPeer(ScreenPeerOptions options = {});
    ~ScreenPeer();
    ScreenPeer(const ScreenPeer&) = delete;
    ScreenPeer& operator=(const ScreenPeer&) = delete;

    // Feeds bytes from the driver; `line_baud` is the rate they were sent at
    // (bytes at another rate than the screen's arrive as garbage).
    void receive(std::string_view bytes, int line_baud, std::vector<Reply>& replies);

    int baud() const { return baud_; }
    // A download (or its start line) is under way: the bytes are the screen's.
    bool in_download() const { return state_ != State::Command || !line_.empty(); }
    bool saved() const { return saved_; }
    const std::string& saved_name() const { return name_; }
    // The file as stored (inflated when it came compressed).
    const std::string& content() const { return content_; }
    bool compressed() const { return compressed_; }
    const ScreenPeerStats& stats() const { return stats_; }

    // "<text>*XX\n" with the XOR check digits of the text.
    static std::string checksummed(std::string_view text);

private:
    enum class State { Command, Sync, Frames, Header, Data };

    void feed(char byte);
    void on_line(const std::string& line);
    void on_start(const std::string& line);
    void on_header(const std::string& header);
    void on_block_data();
    void on_damaged_frame();
    void on_finish(const std::string& header);
    void accept_block(std::uint64_t number);
    void request_resend();
    void abort_download();
    void reply(ScreenPhase phase, const std::string& text);
    bool silent(ScreenPhase phase, std::uint64_t block) const;

    ScreenPeerOptions options_;
    ScreenPeerStats stats_;
    int baud_ = kCommandBaud;
    State state_ = State::Command;
    std::string line_;
    std::size_t offset_ = 0;
    std::vector<Reply>* out_ = nullptr;

    std::uint64_t announced_size_ = 0;
    bool compressed_ = false;
    bool saved_ = false;
    std::string name_;
    std::uint64_t expected_ = 1;
    bool resend_pending_ = false;
    bool stale_sent_ = false;
    std::set<std::uint64_t> damaged_;

    // Frame being received.
    std::uint64_t frame_number_ = 0;
    std::size_t frame_length_ = 0;
    std::string frame_crc_;
    std::string frame_data_;
    bool escaped_ = false;

    z_stream inflater_{};
    bool inflating_ = false;
    bool inflate_done_ = false;
    bool inflate_failed_ = false;
    std::string content_;
};

}  // namespace palvorin::test
