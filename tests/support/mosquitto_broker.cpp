/*
 * Runs a private mosquitto process for a test, with its configuration, passwords and logs in one
 * folder. The constructor creates the password file if there are users, then tries ports until
 * launch() leaves a process in process_; an empty process_ is how launch() tells its callers that
 * it failed. Each launch rewrites the configuration from options_ and port_ and takes a new
 * numbered log, so restart() keeps port and users, and output() joins the logs in launch order.
 */
#include "support/mosquitto_broker.hpp"

#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace palvorin::test {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kMosquittoPasswd = "/usr/bin/mosquitto_passwd";

}  // namespace

bool loopback_port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback_address(port);
    // A closed loopback port refuses at once, which suits polling. Success shows only that a
    // socket is listening: the kernel completes the handshake even while the process behind it is
    // frozen.
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    ChildProcess child(argv, log);
    const auto code = child.wait_for(std::chrono::seconds(60));
    if (!code) throw std::runtime_error(argv.front() + " did not finish");
    return *code;
}

MosquittoBroker::MosquittoBroker(std::filesystem::path folder, MosquittoOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {
    if (!options_.users.empty()) {
        const auto passwords = folder_ / "passwords";
        bool first = true;
        for (const auto& [user, password] : options_.users) {
            std::vector<std::string> argv{kMosquittoPasswd, "-b"};
            // -c starts a new password file, so it goes with the first user only; repeated, it
            // would drop the users added before.
            if (first) argv.push_back("-c");
            argv.insert(argv.end(), {passwords.string(), user, password});
            if (run_program(argv, folder_ / "mosquitto_passwd.txt") != 0) {
                throw std::runtime_error("mosquitto_passwd failed: " + read_file(folder_ / "mosquitto_passwd.txt"));
            }
            first = false;
        }
    }
    // A port taken by someone else between the probe and the bind: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        launch();
        if (process_) return;
    }
    throw std::runtime_error("mosquitto did not start: " + output());
}

MosquittoBroker::~MosquittoBroker() { stop(); }

void MosquittoBroker::launch() {
    const auto config = folder_ / "mosquitto.conf";
    {
        // The enclosing block closes the stream, so the whole configuration is in the file before
        // mosquitto reads it.
        std::ofstream out(config);
        // Started by root, mosquitto would switch to an account of its own, which may not be able
        // to read the files in this folder; "user root" prevents that. Logging to stdout is what
        // fills the files output() reads.
        out << "per_listener_settings false\n"
            << "persistence false\n"
            << "user root\n"
            << "log_dest stdout\n"
            << "log_type error\nlog_type warning\nlog_type notice\n"
            << "max_queued_messages 100000\n"
            << "set_tcp_nodelay " << (options_.tcp_nodelay ? "true" : "false") << "\n"
            << "listener " << port_ << " 127.0.0.1\n";
        // These settings apply to the listener declared last, so they have to follow the
        // "listener" line.
        if (!options_.certificate.empty()) {
            out << "certfile " << options_.certificate.string() << "\n"
                << "keyfile " << options_.key.string() << "\n";
        }
        if (options_.users.empty()) {
            out << "allow_anonymous true\n";
        } else {
            out << "allow_anonymous false\n"
                << "password_file " << (folder_ / "passwords").string() << "\n";
        }
    }
    // Counted before the name is built: the first log is mosquitto-1.txt, where output() begins.
    ++launches_;
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kMosquitto, "-c", config.string()},
                                              folder_ / ("mosquitto-" + std::to_string(launches_) + ".txt"));
    const bool up = poll_until([&] { return process_->exit_code().has_value() || loopback_port_open(port_); },
                               std::chrono::seconds(20));
    // An open port may belong to another program, in which case mosquitto fails to bind and exits;
    // hence the second look at the exit code.
    if (!up || process_->exit_code().has_value()) process_.reset();
}

// The scheme is not derived from the options: with a certificate set, the caller has to pass the
// TLS one.
std::string MosquittoBroker::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

void MosquittoBroker::stop() {
    if (!process_) return;
    process_->stop();
    process_.reset();
}

bool MosquittoBroker::signal(int number) { return process_ && process_->send_signal(number); }

void MosquittoBroker::restart() {
    stop();
    // The port is ours to take again; a client may hold it in TIME_WAIT only
    // on its own side.
    for (int attempt = 0; attempt < 50 && !process_; ++attempt) {
        launch();
        // A condition that never holds makes this a plain pause of 100 ms between launches.
        if (!process_) poll_until([] { return false; }, std::chrono::milliseconds(100));
    }
    if (!process_) throw std::runtime_error("mosquitto did not restart: " + output());
}

std::string MosquittoBroker::output() const {
    std::string text;
    for (int i = 1; i <= launches_; ++i) {
        // A log that cannot be read is skipped, so the exception messages built from this text
        // still show the others.
        try {
            text += read_file(folder_ / ("mosquitto-" + std::to_string(i) + ".txt"));
        } catch (...) {
        }
    }
    return text;
}

}  // namespace palvorin::test
