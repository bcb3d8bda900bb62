#pragma once

#include <clocale>
#include <locale>
#include <string>

namespace palvorin::test {

// Switches the C and C++ global locales (e.g. to "de_DE.UTF-8", whose
// decimal separator is ','), and restores both on destruction. `active()`
// tells whether the locale could be set; `make test` installs de_DE.UTF-8.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* name)
        : previous_c_(std::setlocale(LC_ALL, nullptr)), previous_cpp_(std::locale()) {
        active_ = std::setlocale(LC_ALL, name) != nullptr;
        if (active_) {
            try {
                std::locale::global(std::locale(name));
            } catch (const std::runtime_error&) {
                active_ = false;
            }
        }
    }
    ~ScopedLocale() {
        std::locale::global(previous_cpp_);
        std::setlocale(LC_ALL, previous_c_.c_str());
    }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

    bool active() const { return active_; }

private:
    std::string previous_c_;
    std::locale previous_cpp_;
    bool active_ = false;
};

}  // namespace palvorin::test
