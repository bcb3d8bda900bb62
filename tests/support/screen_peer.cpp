/*
 * Plays the receiving end of a file download over a serial link, with faults that the options
 * switch on. `receive` passes each byte to `feed`, a state machine that goes from command lines
 * through sync and name lines to framed blocks, and back to commands when the download ends or
 * fails. Blocks are taken strictly in order, expected_ being the next one wanted, and the finish
 * message is checked against the collected content. Answers go through `reply` into the caller's
 * list, which out_ points to only while `receive` runs.
 */
#include "support/screen_peer.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace palvorin::test {
namespace {

constexpr char kFrameStart = '\x01';
constexpr char kEscape = '\x02';
constexpr std::size_t kBlockBytes = 2048;
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxHeader = 64;

// Eight upper-case hex digits with leading zeros, the form `on_header` demands, so checksums can
// be compared as text: 0x1A2B becomes "00001A2B".
std::string crc_text(std::string_view bytes) {
    char text[9];
    std::snprintf(text, sizeof text, "%08lX",
                  crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    return text;
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool parse_number(std::string_view text, std::uint64_t& value) {
    // Any 19-digit number fits in 64 bits, so stoull can't throw; some 20-digit ones would
    // overflow.
    if (!all_digits(text) || text.size() > 19) return false;
    value = std::stoull(std::string(text));
    return true;
}

std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Value of "KEY=value" among `words`, when present.
std::optional<std::string> field(const std::vector<std::string>& words, const std::string& key) {
    for (const std::string& word : words) {
        // Matching the "=" too keeps a longer key with the same beginning from being taken for
        // this one.
        if (word.starts_with(key + "=")) return word.substr(key.size() + 1);
    }
    return std::nullopt;
}

}  // namespace

ScreenPeer::ScreenPeer(ScreenPeerOptions options) : options_(std::move(options)) {}

ScreenPeer::~ScreenPeer() {
    // inflating_ tells whether inflater_ holds zlib memory that has yet to be freed.
    if (inflating_) inflateEnd(&inflater_);
}

// The checksum is the XOR of all bytes of the text: for "ok", 0x6F ^ 0x6B = 0x04, which gives
// "ok*04" and a newline.
std::string ScreenPeer::checksummed(std::string_view text) {
    unsigned char sum = 0;
    for (char c : text) sum ^= static_cast<unsigned char>(c);
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum);
    return std::string(text) + "*" + digits + "\n";
}

void ScreenPeer::receive(std::string_view bytes, int line_baud, std::vector<Reply>& replies) {
    out_ = &replies;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Counts the bytes of this call used so far, so a reply records after which byte it arose.
        offset_ = i + 1;
        // Compared for each byte because baud_ can change in mid-call: what follows a start line
        // in the same call already arrives at the wrong speed.
        if (line_baud != baud_) {
            ++stats_.garbled_bytes;
            // 0xFF is no newline, frame start or escape, so it can spoil a line or a block but not
            // steer the state machine.
            feed('\xFF');
        } else {
            feed(bytes[i]);
        }
    }
    out_ = nullptr;
}

void ScreenPeer::feed(char byte) {
    switch (state_) {
    case State::Command:
    case State::Sync:
        if (byte == '\n') {
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            // Moved out first because on_line may end the download, which clears line_ while the
            // text is still in use.
            const std::string line = std::move(line_);
            line_.clear();
            on_line(line);
        } else if (line_.size() < kMaxLine) {
            line_ += byte;
        }
        return;
    case State::Frames:
        if (byte == kFrameStart) {
            line_.clear();
            state_ = State::Header;
        }
        return;
    case State::Header:
        if (byte == '\n') {
            on_header(line_);
        } else if (byte == kFrameStart) {
            // A raw 0x01 belongs to neither header nor escaped data, so it means the old frame was
            // cut off and a new one begins here.
            on_damaged_frame();
            line_.clear();
        } else if (line_.size() >= kMaxHeader) {
            on_damaged_frame();
            state_ = State::Frames;
        } else {
            line_ += byte;
        }
        return;
    case State::Data:
        if (byte == kFrameStart) {
            on_damaged_frame();
            line_.clear();
            state_ = State::Header;
            return;
        }
        if (escaped_) {
            escaped_ = false;
            if (byte != '\x21' && byte != '\x22') {
                on_damaged_frame();
                state_ = State::Frames;
                return;
            }
            // Clearing bit 0x20 undoes the escape: 0x21 becomes 0x01 and 0x22 becomes 0x02.
            frame_data_ += static_cast<char>(byte & ~0x20);
        } else if (byte == kEscape) {
            escaped_ = true;
            return;
        } else {
            frame_data_ += byte;
        }
        // A block has no end mark; it ends when the unescaped bytes reach the header's length.
        // Data 41 02 travels as 41 02 22 and has length 2.
        if (frame_data_.size() == frame_length_) on_block_data();
        return;
    }
}

void ScreenPeer::on_line(const std::string& line) {
    if (state_ == State::Command) {
        if (line.starts_with("$DOWNLOAD_START ")) on_start(line);
        return;
    }
    if (line == "$DOWNLOAD_SYNC") {
        ++stats_.sync_requests;
        if (options_.error_at == ScreenPhase::Sync) {
            // The answer comes before the abort so that it still carries the download speed.
            reply(ScreenPhase::Sync, "#DL ERR sync refused");
            abort_download();
        } else if (stats_.sync_requests >= static_cast<std::uint64_t>(options_.sync_answer_from)) {
            reply(ScreenPhase::Sync, "#DL SYNC OK");
        }
        return;
    }
    // At least one character must stand between the marks: "#a.nc#" names "a.nc", while "##" is
    // ignored.
    if (line.size() >= 3 && line.front() == '#' && line.back() == '#') {
        if (options_.error_at == ScreenPhase::Name) {
            reply(ScreenPhase::Name, "#DL ERR cannot create file");
            abort_download();
            return;
        }
        name_ = line.substr(1, line.size() - 2);
        reply(ScreenPhase::Name, "#DL NAME " + name_);
        state_ = State::Frames;
    }
}

void ScreenPeer::on_start(const std::string& line) {
    const auto words = split_words(line);
    const auto size = field(words, "SIZE");
    const auto comp = field(words, "COMP");
    std::uint64_t announced = 0;
    // The word count rejects extra or repeated fields: the command, SIZE and BAUD make three
    // words, and COMP a fourth.
    const bool valid = size && parse_number(*size, announced) && field(words, "BAUD") == "1500000" &&
                       (!comp || *comp == "deflate") && words.size() == (comp ? 4u : 3u);
    if (!valid) {
        reply(ScreenPhase::Ready, "#DL ERR bad start");
        return;
    }
    if (options_.error_at == ScreenPhase::Ready) {
        reply(ScreenPhase::Ready, "#DL ERR busy");
        return;
    }
    // The last download's inflater is kept until here or the destructor, so it is freed before the
    // new one overwrites it.
    if (inflating_) inflateEnd(&inflater_);
    inflating_ = false;
    announced_size_ = announced;
    compressed_ = comp.has_value();
    saved_ = false;
    name_.clear();
    content_.clear();
    // The cap of 268435456 bytes limits only the memory reserved up front, so a huge announced
    // size can't exhaust it.
    content_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, 1ULL << 28)));
    expected_ = 1;
    resend_pending_ = false;
    stale_sent_ = false;
    inflate_done_ = false;
    inflate_failed_ = false;
    if (compressed_) {
        inflater_ = z_stream{};
        inflating_ = inflateInit2(&inflater_, -15) == Z_OK;
        // The download goes on without inflating, and the finish check then fails.
        inflate_failed_ = !inflating_;
    }
    // Sent before baud_ changes, so the sender gets this answer at the old speed and must switch
    // for what follows.
    reply(ScreenPhase::Ready, std::string("#DL READY V=3 BAUD=1500000") + (compressed_ ? " COMP=deflate" : ""));
    baud_ = kDownloadBaud;
    stats_.sync_requests = 0;
    state_ = State::Sync;
}

void ScreenPeer::on_header(const std::string& header) {
    // Set first so that a refused header leaves the peer looking for the next frame start; only a
    // valid one moves on to Data.
    state_ = State::Frames;
    if (header.starts_with("$DOWNLOAD_FINISH ")) {
        on_finish(header);
        return;
    }
    const auto words = split_words(header);
    const bool shaped = header.starts_with("@") && words.size() == 3 && words[2].size() == 8 &&
                        words[2].find_first_not_of("0123456789ABCDEF") == std::string::npos;
    std::uint64_t number = 0;
    std::uint64_t length = 0;
    // shaped is tested first because words[0] and words[1] are sure to exist only then.
    if (!shaped || !parse_number(words[0].substr(1), number) || !parse_number(words[1], length) ||
        length > kBlockBytes || length == 0) {
        on_damaged_frame();
        return;
    }
    frame_number_ = number;
    frame_length_ = static_cast<std::size_t>(length);
    frame_crc_ = words[2];
    frame_data_.clear();
    escaped_ = false;
    state_ = State::Data;
}

void ScreenPeer::on_block_data() {
    state_ = State::Frames;
    // The insert succeeds once per number, so a listed block is damaged on its first arrival and
    // its repeat can pass.
    const bool hit = options_.damage_blocks.contains(frame_number_) && damaged_.insert(frame_number_).second;
    if (hit || crc_text(frame_data_) != frame_crc_) {
        on_damaged_frame();
    } else if (frame_number_ == expected_) {
        accept_block(frame_number_);
    } else if (frame_number_ > expected_) {
        ++stats_.frames_out_of_order;
        request_resend();
    } else {
        ++stats_.frames_repeated;
        // A repeated block is dropped, and the newest block in order is acknowledged again in case
        // the sender missed that answer.
        if (expected_ > 1) reply(ScreenPhase::Blocks, "#DL OK " + std::to_string(expected_ - 1));
    }
}

void ScreenPeer::on_damaged_frame() {
    ++stats_.frames_damaged;
    request_resend();
}

// One request stands until a block is accepted: if block 4 is damaged and 5 and 6 follow, only one
// "#DL RESEND 4" goes out, though the frames are still counted.
void ScreenPeer::request_resend() {
    if (resend_pending_) return;
    resend_pending_ = true;
    ++stats_.resend_requests;
    reply(ScreenPhase::Blocks, "#DL RESEND " + std::to_string(expected_));
}

void ScreenPeer::accept_block(std::uint64_t number) {
    if (options_.error_at == ScreenPhase::Blocks && number == options_.error_block) {
        reply(ScreenPhase::Blocks, "#DL ERR storage full");
        abort_download();
        return;
    }
    ++stats_.frames_accepted;
    stats_.payload_bytes += frame_data_.size();
    if (compressed_) {
        inflater_.next_in = reinterpret_cast<Bytef*>(frame_data_.data());
        inflater_.avail_in = static_cast<uInt>(frame_data_.size());
        unsigned char out[65536];
        // The deflate stream runs on across blocks, so inflater_ keeps its state between calls;
        // one block may also unpack to more than a single 64 KiB chunk.
        while (!inflate_failed_ && !inflate_done_ && inflater_.avail_in > 0) {
            inflater_.next_out = out;
            inflater_.avail_out = sizeof out;
            const int status = inflate(&inflater_, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) inflate_failed_ = true;
            if (status == Z_STREAM_END) inflate_done_ = true;
            content_.append(reinterpret_cast<const char*>(out), sizeof out - inflater_.avail_out);
        }
        // Data after the end of the deflate stream is an error too.
        if (inflater_.avail_in > 0) inflate_failed_ = true;
    } else {
        content_ += frame_data_;
    }
    ++expected_;
    resend_pending_ = false;
    const bool short_block = frame_data_.size() < kBlockBytes;
    // For 5000 bytes, block 3 is the last, as 3 * 2048 = 6144 reaches the size. With compression
    // the announced size is that of the unpacked content, so it can't tell which block is last.
    const bool last_known = !compressed_ && number * kBlockBytes >= announced_size_;
    if (number % options_.ack_every == 0 || short_block || last_known) {
        reply(ScreenPhase::Blocks, "#DL OK " + std::to_string(number));
    }
    // Asks once per download for a block already taken; expected_ and resend_pending_ stay as they
    // are.
    if (number == options_.stale_resend_after && !stale_sent_) {
        stale_sent_ = true;
        reply(ScreenPhase::Blocks, "#DL RESEND 1");
    }
}

void ScreenPeer::on_finish(const std::string& header) {
    ++stats_.finish_messages;
    const auto words = split_words(header);
    std::uint64_t blocks = 0;
    std::uint64_t size = 0;
    const auto blocks_text = field(words, "BLOCKS");
    const auto size_text = field(words, "SIZE");
    const auto crc_field = field(words, "CRC32");
    if (!blocks_text || !parse_number(*blocks_text, blocks) || !size_text || !parse_number(*size_text, size) ||
        !crc_field) {
        reply(ScreenPhase::Finish, "#DL ERR bad finish");
        abort_download();
        return;
    }
    if (options_.error_at == ScreenPhase::Finish) {
        reply(ScreenPhase::Finish, "#DL ERR write failed");
        abort_download();
        return;
    }
    // Missing blocks don't end the download. The pending mark is cleared so that a request goes
    // out even if an earlier one got no result: with BLOCKS=3 and two blocks taken, it asks for 3.
    if (expected_ - 1 < blocks) {
        resend_pending_ = false;
        request_resend();
        return;
    }
    const bool stream_ok = !compressed_ || (inflate_done_ && !inflate_failed_);
    // Size and checksum cover the unpacked content, and a compressed stream must also have reached
    // its end.
    if (!stream_ok || expected_ - 1 != blocks || size != announced_size_ || content_.size() != size ||
        crc_text(content_) != *crc_field) {
        reply(ScreenPhase::Finish, "#DL ERR verify failed");
        abort_download();
        return;
    }
    saved_ = true;
    reply(ScreenPhase::Finish, "#DL DONE " + name_ + " size=" + std::to_string(size) + " blocks=" +
                                   std::to_string(blocks));
    abort_download();
}

// Also runs after a successful download. The name, content and saved_ stay as they are until the
// next valid start.
void ScreenPeer::abort_download() {
    state_ = State::Command;
    baud_ = kCommandBaud;
    line_.clear();
}

bool ScreenPeer::silent(ScreenPhase phase, std::uint64_t block) const {
    // Phases are compared by their order in the enum, so every phase from silent_from on is mute;
    // only the answers are dropped, while state and counters move on.
    if (!options_.silent_from || phase < *options_.silent_from) return false;
    // With silent_after_block at 3, block 3 is still answered and block 4 is not.
    if (phase == ScreenPhase::Blocks && *options_.silent_from == ScreenPhase::Blocks &&
        block <= options_.silent_after_block) {
        return false;
    }
    return true;
}

void ScreenPeer::reply(ScreenPhase phase, const std::string& text) {
    // For an acknowledgement this is the frame just handled; for a gap, such as frame 7 when 5 is
    // expected, it is the missing block 5.
    const std::uint64_t block = phase == ScreenPhase::Blocks ? std::min(frame_number_, expected_) : 0;
    if (silent(phase, block)) return;
    const std::string line = checksummed(text);
    std::string bytes;
    if (options_.chatter) {
        bytes += "ok\r\n<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
        if (phase != ScreenPhase::Ready) bytes += "error:9\r\n";
        bytes += text + "\n";
        std::string wrong = line;
        // The line ends in two digits and a newline, so this is the last digit; the swap always
        // changes it and makes the checksum wrong.
        char& digit = wrong[wrong.size() - 2];
        digit = digit == '0' ? '1' : '0';
        bytes += wrong;
        std::string lower = line;
        for (std::size_t i = lower.size() - 3; i < lower.size(); ++i) {
            if (lower[i] >= 'A' && lower[i] <= 'F') lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
        }
        // A checksum such as 04 has no letters, so its lower-case copy would be a second valid
        // answer.
        if (lower != line) bytes += lower;
    }
    // The real answer comes last, after all the noise, and a rewrite receives it with its checksum
    // already added.
    bytes += options_.rewrite ? options_.rewrite(phase, line) : line;
    out_->push_back(Reply{offset_, baud_, std::move(bytes)});
}

}  // namespace palvorin::test
