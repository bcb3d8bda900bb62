/*
 * Builds and replaces the shared buffer behind a request body; an empty string allocates none and
 * leaves the pointer null.
 */
#include "https/http_body.hpp"

#include <ostream>
#include <utility>

namespace palvorin::driver {

HttpBody::HttpBody(std::string bytes) {
    if (!bytes.empty()) bytes_ = std::make_shared<const std::string>(std::move(bytes));
}

HttpBody::HttpBody(const char* text) : HttpBody(std::string(text)) {}

HttpBody::HttpBody(std::shared_ptr<const std::string> shared) : bytes_(std::move(shared)) {}

// Points this body at a new buffer, since the old one may have other holders.
void HttpBody::assign(std::size_t count, char c) { *this = HttpBody(std::string(count, c)); }

std::ostream& operator<<(std::ostream& out, const HttpBody& body) { return out << body.view(); }

}  // namespace palvorin::driver
