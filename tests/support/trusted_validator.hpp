#pragma once

// A token validation endpoint for tests of the whole service: an HTTPS stub
// on loopback whose certificate comes from a throwaway authority that
// libcurl's default store trusts in the test thread's own mount namespace
// (the driver started from that thread inherits it).

#include "support/https_stub.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <string>

namespace palvorin::test {

// The accepting validation answer.
inline constexpr const char* kValidatorAccepts = R"({"code":200,"data":true})";

struct TrustedValidator {
    std::string url() const { return stub->origin() + "/validate"; }

    // The stub, or null after a test failure naming why the authority cannot
    // be trusted.
    static std::unique_ptr<TrustedValidator> start(const TempDir& dir, const StubRoute& route);

    std::unique_ptr<HttpsStub> stub;
};

}  // namespace palvorin::test
