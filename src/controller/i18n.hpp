#pragma once

#include <cstdint>
#include <string>

// Message catalogue of the controller core. Every note the controller writes
// to its operation log comes from here, addressed by a key beginning "log.".
// The English texts are behaviour: the session layer recognises log rows by
// them. The current language is process-wide and stays English in the
// driver.
class I18n {
public:
    enum Language : std::int32_t {
        ZhCN = 0,
        EnUS = 1,
        DeDE = 2,
        JaJP = 3,
        Es419 = 4,
    };

    // The text of `key` in the current language, or `key` itself (the same
    // pointer) when the key is unknown.
    static const char* T(const char* key);

    static Language GetLanguage();
    static void SetLanguage(Language language);
    static int LanguageCount();
    // The index-th language for 0..4, else zh-CN.
    static Language LanguageAt(int index);
    // The language's own name; values outside 1..4 give the zh-CN name.
    static const char* LanguageName(Language language);
    static const char* CurrentLanguageName();

    I18n() = delete;
};

// T(key) as a string.
std::string Tf(const char* key);

// T(key) with its first "%s" replaced by `arg`; without "%s", `arg` is
// appended. Other '%' characters stay.
std::string Tf(const char* key, const std::string& arg);

// Longest stream-error text in bytes, as the formatted-print buffer of 512
// bytes with its terminator allows.
constexpr std::size_t kStreamErrorMaxBytes = 511;

// T("log.stream_error_line") with "%d" replaced by the one-based line
// number and "%s" by `text`, cut to kStreamErrorMaxBytes (never inside a
// UTF-8 character).
std::string FormatStreamError(int line_number, const std::string& text);
