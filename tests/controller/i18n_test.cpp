/*
 * Checks the message table of the controller core in its five languages and the two formatters
 * built on it, Tf and FormatStreamError. kEnglish is the reference: the English texts must match
 * it word for word, and the other languages must carry the same placeholders. The language is one
 * setting for the whole process, and the English comparisons rely on it being EnUS when they
 * start. Tests that switch it therefore hold a LanguageGuard, which puts the earlier language
 * back.
 */
#include "controller/i18n.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The keys the controller core writes; the session layer matches log rows
// against their English texts.
const std::vector<std::pair<const char*, const char*>> kEnglish = {
    {"log.tool_change_wait", "Tool change: waiting for acknowledgements and stable Idle."},
    {"log.tool_change_sent", "Tool change sent; waiting for physical completion: %s"},
    {"log.tool_change_complete", "Tool change completed; streaming may continue."},
    {"log.tool_change_failed", "Tool change failed; job stopped. Check the machine and reset: %s"},
    {"log.tool_change_resume_blocked", "Cannot resume: tool change is pending or the stream has failed."},
    {"log.command_too_long", "Command exceeds the 127-byte send window."},
    {"log.connection_failed", "Connection failed: %s"},
    {"log.serial_close_failed", "Serial close failed: %s"},
    {"log.serial_close_unknown", "Serial close failed: unknown error."},
    {"log.serial_lost", "Serial connection lost: %s"},
    {"log.serial_no_longer_open", "serial port is no longer open"},
    {"log.serial_write_unknown", "unknown serial write error"},
    {"log.serial_io_unknown", "unknown exception in serial I/O thread"},
    {"log.jog_cancel", "Jog cancel"},
    {"log.jog_skipped", "Jog skipped: machine must be idle and command buffers must be clear."},
    {"log.home_skipped", "Home skipped: machine must be Idle/Alarm with no pending commands."},
    {"log.unlock_skipped", "Unlock skipped: machine must be Idle/Alarm with no pending commands."},
    {"log.set_zero_skipped", "Set zero skipped: machine must be idle and command buffers must be clear."},
    {"log.z_probe_skipped", "Z-Probe skipped: machine must be idle and command buffers must be clear."},
    {"log.invalid_probe_settings", "Invalid probe plate thickness or maximum travel."},
    {"log.mdi_skipped", "MDI skipped: machine is busy or command buffers are not clear."},
    {"log.laser_control_skipped",
     "Laser control skipped: machine must be connected and idle with clear command buffers."},
    {"log.spindle_control_skipped",
     "Spindle control skipped: machine must be connected and idle, with laser off and clear command buffers."},
    {"log.override_unsupported",
     "Override command blocked: corresponding GRBL 1.1 realtime override support is not confirmed."},
    {"log.config_export_skipped", "Configuration export skipped: machine is busy or disconnected."},
    {"log.config_export_empty", "GRBL returned no machine configuration entries."},
    {"log.config_export_disconnected", "Device disconnected while reading configuration."},
    {"log.config_export_serial_lost", "Serial connection lost while reading configuration."},
    {"log.config_export_reset", "Configuration read was interrupted by controller reset."},
    {"log.load_skipped", "Load skipped: wait until the machine and command buffers are idle."},
    {"log.open_file_failed", "Failed to open file: %s"},
    {"log.frame_skipped",
     "Frame skipped: machine must be idle, loaded bounds must exist, and command buffers must be clear."},
    {"log.start_not_connected", "Cannot start: machine is not connected."},
    {"log.start_no_gcode", "Cannot start: no G-code loaded."},
    {"log.start_stream_error", "Cannot start: stream is in error state. Stop/reset or reload G-code first."},
    {"log.start_already_running", "Cannot start: job is already running."},
    {"log.start_paused", "Cannot start: job is paused. Use resume instead."},
    {"log.start_waiting_response", "Cannot start: waiting for pending command responses."},
    {"log.start_not_idle", "Cannot start: machine is %s, not Idle."},
    {"log.pause_not_running", "Cannot pause: machine is not running."},
    {"log.resume_not_hold", "Cannot resume: machine is not in Hold/Door state."},
    {"log.stop_no_job", "Cannot stop: no active job or motion to stop."},
    {"log.stop_hold_timed_out",
     "Stop: the feed hold did not bring the machine to a standstill within %s; soft reset sent anyway, the machine "
     "position may be lost."},
    {"log.stop_tool_change_cut_off",
     "Stop: the tool change did not end within %s; soft reset sent with the machine standing: the tool change was "
     "cut off, the machine keeps its position."},
    {"log.stop_resume_blocked", "Cannot resume: the machine is being stopped."},
    {"log.rx_underflow", "Protocol warning: RX byte counter underflow, reset to 0."},
    {"log.stream_error_line", "Stream stopped on GRBL error at queued line %d: %s"},
    {"log.blocking_command_failed", "Blocking command failed: %s"},
    {"log.response_without_command", "Protocol warning: response without pending command: %s"},
    {"log.auto_paused_alarm", "Auto-paused: Machine is in ALARM state."},
    {"log.probe_disconnected", "Disconnected while Z probing."},
    {"log.probe_serial_lost", "Serial connection lost while Z probing: %s"},
    {"log.probe_cancelled_reset", "Z probing was cancelled by soft reset."},
    {"log.probe_cancelled", "Z probing was cancelled."},
    {"log.probe_rejected", "GRBL rejected a Z probe command: %s"},
    {"log.probe_stopped", "Z probing stopped with %s"},
    {"log.probe_controller_reset", "Controller reset while Z probing."},
    {"log.probe_completed", "Z probing completed."},
};

// Restores the process-wide language when a test changed it.
class LanguageGuard {
public:
    // Create the guard before the first SetLanguage call of a test, since it saves whatever
    // language is set at that moment.
    LanguageGuard() : saved_(I18n::GetLanguage()) {}
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
    // A language left behind would break the later tests that compare English texts.
    ~LanguageGuard() { I18n::SetLanguage(saved_); }

private:
    I18n::Language saved_;
};

// The search goes on one character after each hit, so overlapping hits count too. Counting "%"
// also counts the one in each "%s" and "%d", and a "%%" counts twice.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(I18n, EnglishTextsOfEveryKey) {
    // Guards the reference table itself: a row added to or dropped from kEnglish must be matched
    // by a change of this number.
    ASSERT_EQ(kEnglish.size(), 58u);
    // English is expected without a SetLanguage call, so this pins the starting language as well
    // as the effect of the guards in other tests.
    EXPECT_EQ(I18n::GetLanguage(), I18n::EnUS);
    for (const auto& [key, text] : kEnglish) EXPECT_STREQ(I18n::T(key), text) << key;
}

TEST(I18n, UnknownKeyReturnsTheSamePointer) {
    const char* key = "no.such.key";
    // Both sides are const char*, so this compares addresses, not characters. An unknown key comes
    // back as the caller's own pointer and lives only as long as the caller's string does.
    EXPECT_EQ(I18n::T(key), key);
    EXPECT_EQ(I18n::T(nullptr), nullptr);
}

// Runs through the languages by index and compares each text with its English row. A translation
// that drops a placeholder would lose the error text or the line number it should show.
TEST(I18n, EveryLanguageKeepsThePlaceholders) {
    LanguageGuard guard;
    for (int i = 0; i < I18n::LanguageCount(); ++i) {
        I18n::SetLanguage(I18n::LanguageAt(i));
        for (const auto& [key, english] : kEnglish) {
            const std::string text = I18n::T(key);
            EXPECT_FALSE(text.empty()) << key;
            // T returns the key itself when it finds no text, so a text equal to its key means
            // that the entry is missing.
            EXPECT_NE(text, key) << key;
            EXPECT_EQ(Count(text, "%s"), Count(english, "%s")) << key << " in " << i;
            EXPECT_EQ(Count(text, "%d"), Count(english, "%d")) << key << " in " << i;
            // With the %s and %d counts already equal, an equal total of percent signs rules out
            // an extra one in a translation, such as a bare "50 %".
            EXPECT_EQ(Count(text, "%"), Count(english, "%")) << key << " in " << i;
        }
        // This text takes two values of different types, the line number first and the message
        // second. A translation may reword the sentence but must keep %d before %s. The counts
        // above make sure that both are there, as find would give npos for a missing %s and still
        // pass.
        const std::string stream = I18n::T("log.stream_error_line");
        EXPECT_LT(stream.find("%d"), stream.find("%s")) << "printf order in " << i;
    }
}

TEST(I18n, Languages) {
    LanguageGuard guard;
    EXPECT_EQ(I18n::LanguageCount(), 5);
    // Pins which index belongs to which language, and that each name is written in its own
    // language with the tag behind it.
    const struct {
        int index;
        I18n::Language language;
        const char* name;
    } cases[] = {
        {0, I18n::ZhCN, "简体中文 (zh-CN)"}, {1, I18n::EnUS, "English (en-US)"},
        {2, I18n::DeDE, "Deutsch (de-DE)"},  {3, I18n::JaJP, "日本語 (ja-JP)"},
        {4, I18n::Es419, "Español (es-419)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(I18n::LanguageAt(c.index), c.language);
        EXPECT_STREQ(I18n::LanguageName(c.language), c.name);
        I18n::SetLanguage(c.language);
        EXPECT_STREQ(I18n::CurrentLanguageName(), c.name);
    }
    // Index 5 is one past the last language and -1 lies before the first. Both fall back to ZhCN,
    // the language at index 0, and not to English.
    EXPECT_EQ(I18n::LanguageAt(5), I18n::ZhCN);
    EXPECT_EQ(I18n::LanguageAt(-1), I18n::ZhCN);
    EXPECT_STREQ(I18n::LanguageName(static_cast<I18n::Language>(9)), "简体中文 (zh-CN)");
    I18n::SetLanguage(I18n::DeDE);
    EXPECT_STREQ(I18n::T("log.jog_cancel"), "Tippbetrieb abbrechen");
    // German is set just before, so the Chinese text proves that an unknown value switches to the
    // fallback and does not merely leave the current language in place.
    I18n::SetLanguage(static_cast<I18n::Language>(9));
    EXPECT_STREQ(I18n::T("log.jog_cancel"), "取消点动");
}

TEST(I18n, Formatting) {
    EXPECT_EQ(Tf("log.jog_cancel"), "Jog cancel");
    EXPECT_EQ(Tf("log.serial_lost", "timeout"), "Serial connection lost: timeout");
    EXPECT_EQ(Tf("log.start_not_idle", "Hold:0"), "Cannot start: machine is Hold:0, not Idle.");
    // An argument for a text without a placeholder is not dropped but appended, with nothing in
    // between.
    EXPECT_EQ(Tf("log.probe_completed", "x"), "Z probing completed.x");
    // The argument is inserted as plain text. Its own "%" and "%s" are not read as placeholders,
    // which matters because error texts from outside end up here.
    EXPECT_EQ(Tf("log.serial_lost", "50% %s done"), "Serial connection lost: 50% %s done");
    // Both rules together: the unknown key stands in for the text, and having no placeholder it
    // gets the argument appended.
    EXPECT_EQ(Tf("unknown.key", "!"), "unknown.key!");
    EXPECT_EQ(FormatStreamError(12, "error:20"), "Stream stopped on GRBL error at queued line 12: error:20");
    EXPECT_EQ(FormatStreamError(-1, "%d %s"), "Stream stopped on GRBL error at queued line -1: %d %s");
}

TEST(I18n, StreamErrorIsCutTo511BytesOnACharacterBoundary) {
    const std::string prefix = FormatStreamError(7, "");
    const std::string ascii(600, 'a');
    const std::string cut = FormatStreamError(7, ascii);
    EXPECT_EQ(cut.size(), kStreamErrorMaxBytes);
    // The cut takes bytes from the end of the message and leaves the fixed part whole. With a
    // limit of 511 bytes, 511 - 47 = 464 of the 600 letters remain.
    EXPECT_EQ(cut, prefix + ascii.substr(0, kStreamErrorMaxBytes - prefix.size()));

    // Three-byte characters: the cut must not leave half of one behind.
    std::string wide;
    while (wide.size() < 600) wide += "换";
    const std::string cut_wide = FormatStreamError(7, wide);
    EXPECT_LE(cut_wide.size(), kStreamErrorMaxBytes);
    // Backing up to a character boundary may cost at most two bytes here. Of the 464 bytes left
    // for the message, 154 characters use 462, so the result has 509 bytes, which is above 511 - 3
    // = 508.
    EXPECT_GT(cut_wide.size(), kStreamErrorMaxBytes - 3);
    // The fixed part is followed by three-byte characters only, so a remainder would mean that a
    // split character was left at the end.
    EXPECT_EQ((cut_wide.size() - prefix.size()) % 3, 0u);
}

}  // namespace
