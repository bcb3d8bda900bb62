#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace palvorin::driver {

// The bytes of a request body, shared rather than copied: copies of a body
// (a request handed on by value, a retried upload) all read one immutable
// buffer, which lives until the last of them is gone. Built from a string it
// takes the bytes over; built from a shared buffer it keeps that buffer.
class HttpBody {
public:
    HttpBody() = default;
    HttpBody(std::string bytes);  // NOLINT: implicit, so a body is written like a string
    HttpBody(const char* text);   // NOLINT: implicit, for literals
    explicit HttpBody(std::shared_ptr<const std::string> shared);

    std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
    const char* data() const { return view().data(); }
    std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
    bool empty() const { return size() == 0; }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size(); }

    // Replaces the bytes with `count` copies of `c` (other holders keep theirs).
    void assign(std::size_t count, char c);

    friend bool operator==(const HttpBody& body, std::string_view text) { return body.view() == text; }

private:
    std::shared_ptr<const std::string> bytes_;
};

std::ostream& operator<<(std::ostream& out, const HttpBody& body);

}  // namespace palvorin::driver
