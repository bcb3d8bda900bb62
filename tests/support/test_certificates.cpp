/*
 * Creates short-lived TLS identities by running the openssl command, and can make libcurl's
 * default CA bundle include a test authority. One config file, written first, serves the openssl
 * runs, and its section names select the extensions. The authority must exist before the
 * certificates it issues, since its key signs them. Installing it is a separate step built on a
 * mount namespace, so it reaches the calling thread and threads started from it later.
 */
#include "support/test_certificates.hpp"

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <curl/curl.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace palvorin::test {

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// The [dn] name is a placeholder, because the request arguments pass -subj. The sections after it
// are picked by -extensions: only [authority] has CA:TRUE, and [other_name] leaves out localhost,
// so that certificate fails a host name check there although the authority issued it.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[loopback]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
[other_name]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other-name.invalid
[self_signed]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
)";

void openssl(const std::filesystem::path& folder, std::vector<std::string> arguments) {
    // The program goes in front as argv[0]. Any result other than 0 becomes an exception carrying
    // the command and the child's output.
    arguments.insert(arguments.begin(), kOpenssl);
    ChildProcess child(arguments, folder / "openssl.out");
    const auto code = child.wait_for(std::chrono::seconds(60));
    if (code != 0) {
        std::string command;
        for (const auto& argument : arguments) command += argument + " ";
        throw std::runtime_error("openssl failed (" + command + "): " + child.output());
    }
}

// "req" arguments that make a new P-256 key without a passphrase.
std::vector<std::string> request_with_new_key(const std::filesystem::path& key, const std::string& common_name,
                                              const std::filesystem::path& config) {
    return {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key.string(), "-subj", "/CN=" + common_name, "-config", config.string()};
}

// A self-signed certificate with the extensions of `section`.
void self_signed(const std::filesystem::path& folder, const TestIdentity& identity, const std::string& common_name,
                 const std::filesystem::path& config, const std::string& section) {
    auto arguments = request_with_new_key(identity.key, common_name, config);
    for (const std::string& part : std::vector<std::string>{"-x509", "-days", "2", "-extensions", section, "-out",
                                                            identity.certificate.string()})
        arguments.push_back(part);
    openssl(folder, arguments);
}

// Makes a key and signing request, then has the authority sign it. `name` is both the file stem
// and the config section, so it must match one: "loopback" gives loopback.pem, loopback.key and
// loopback.csr with the [loopback] extensions.
TestIdentity issued(const std::filesystem::path& folder, const std::string& name, const std::string& common_name,
                    const std::filesystem::path& config, const std::filesystem::path& ca_file,
                    const std::filesystem::path& ca_key, int serial) {
    const TestIdentity identity{folder / (name + ".pem"), folder / (name + ".key")};
    const auto request = folder / (name + ".csr");
    auto arguments = request_with_new_key(identity.key, common_name, config);
    arguments.push_back("-out");
    arguments.push_back(request.string());
    openssl(folder, arguments);
    // The request carries no extensions of its own, so they are supplied here at signing.
    openssl(folder, {"x509", "-req", "-in", request.string(), "-CA", ca_file.string(), "-CAkey", ca_key.string(),
                     "-set_serial", std::to_string(serial), "-days", "2", "-out", identity.certificate.string(),
                     "-extfile", config.string(), "-extensions", name});
    return identity;
}

// Reads errno, so call it before anything else can overwrite the failing call's value.
[[noreturn]] void failed(const std::string& step) {
    throw std::runtime_error("cannot install the test authority into the default CA bundle: " + step + ": " +
                             std::strerror(errno));
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
    const auto config = folder / "openssl.cnf";
    write_file(config, kConfig);
    TestCertificates result;
    result.ca_file = folder / "authority.pem";
    const auto ca_key = folder / "authority.key";
    self_signed(folder, {result.ca_file, ca_key}, "Palvorin Test Authority", config, "authority");
    // Serial numbers must differ between certificates of one issuer.
    result.loopback = issued(folder, "loopback", "localhost", config, result.ca_file, ca_key, 1001);
    result.other_name = issued(folder, "other_name", "other-name.invalid", config, result.ca_file, ca_key, 1002);
    result.self_signed = {folder / "self_signed.pem", folder / "self_signed.key"};
    self_signed(folder, result.self_signed, "localhost", config, "self_signed");
    return result;
}

void trust_in_default_bundle(const std::filesystem::path& ca_file, const std::filesystem::path& folder) {
    CURL* handle = curl_easy_init();
    if (!handle) throw std::runtime_error("cannot create a libcurl handle");
    const char* bundle = nullptr;
    const CURLcode code = curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle);
    const std::string bundle_path = code == CURLE_OK && bundle ? bundle : "";
    curl_easy_cleanup(handle);
    if (bundle_path.empty()) throw std::runtime_error("libcurl reports no default CA bundle");

    const auto copy = folder / "default-bundle-with-test-authority.pem";
    // The bundle is read before the mount hides it. The newline keeps the two PEM texts apart if
    // the bundle lacks a final one.
    write_file(copy, read_file(bundle_path) + "\n" + read_file(ca_file));
    if (::unshare(CLONE_NEWNS) != 0) failed("unshare(CLONE_NEWNS)");
    // A new mount namespace can inherit shared propagation, and without this the bind mount could
    // also appear in the original one. It must follow unshare, or it would change the original
    // namespace's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failed("making / private");
    if (::mount(copy.c_str(), bundle_path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        failed("bind-mounting over " + bundle_path);
}

}  // namespace palvorin::test
