#include "testing/MosquittoBroker.h"

#include "testing/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/WaitFor.h"

namespace qim::testing {

namespace fs = std::filesystem;

namespace {

bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

std::string findMosquitto() {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/usr/local/sbin";  // the broker lives in sbin, often missing from a user's PATH
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) {
            continue;
        }
        fs::path candidate = fs::path(dir) / "mosquitto";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

// Lines of the broker log without their "<time>: " prefix.
std::vector<std::string> logEntries(const fs::path& file) {
    std::vector<std::string> entries;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(": ");
        entries.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return entries;
}

}  // namespace

MosquittoBroker::MosquittoBroker(Sessions sessions) : MosquittoBroker(sessions, Logging::Verbose) {}

MosquittoBroker::MosquittoBroker(Sessions sessions, Logging logging)
    : keepSessions_(sessions == Sessions::KeptAcrossRestarts), verbose_(logging == Logging::Verbose) {
    executable_ = findMosquitto();
    if (executable_.empty()) {
        throw std::runtime_error("mosquitto not found");
    }
    std::string pattern = (fs::temp_directory_path() / "gw-broker-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create the broker's folder");
    }
    dir_ = pattern;
    logFile_ = dir_ / "mosquitto.log";
    // Started by root, mosquitto runs as its own user: the folder where it saves its sessions must be
    // that user's, or every save fails ("Permission denied") and a restart forgets every session.
    if (::geteuid() == 0) {
        if (const passwd* user = ::getpwnam("mosquitto"); user != nullptr) {
            if (::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
                throw std::runtime_error("cannot give the broker's folder to the mosquitto user");
            }
        }
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Held until the broker is gone: no other test takes the port, not even while it restarts.
        reserved_ = std::make_unique<LoopbackPort>();
        port_ = reserved_->port();
        if (start()) {
            return;
        }
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw std::runtime_error("mosquitto did not start");
}

MosquittoBroker::~MosquittoBroker() {
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool MosquittoBroker::start() {
    // Loopback only, anonymous, and no Nagle delay: small QoS 1 messages would otherwise wait for the
    // peer's delayed acknowledgement (about 40 ms) on every hop.
    const std::string configFile = (dir_ / "mosquitto.conf").string();
    std::ofstream config(configFile, std::ios::trunc);
    config << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << "set_tcp_nodelay true\n";
    if (keepSessions_) {
        // As the appliance's broker: sessions, their subscriptions and held messages are saved when the
        // broker stops and read back when it starts.
        config << "persistence true\n"
               << "persistence_location " << dir_.string() << "/\n";
    }
    if (!verbose_) {
        // What subscribeCount, unsubscribeCount and the start's wait read, without the packets.
        config << "log_dest stderr\n";
        for (const char* type : {"error", "warning", "notice", "information", "subscribe", "unsubscribe"}) {
            config << "log_type " << type << "\n";
        }
    }
    config.close();
    std::error_code noFileYet;
    const auto size = fs::file_size(logFile_, noFileYet);
    const size_t logOffset = noFileYet ? 0 : static_cast<size_t>(size);  // a restart appends to the log
    pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the test process has threads.
        int fd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        if (verbose_) {
            ::execl(executable_.c_str(), executable_.c_str(), "-c", configFile.c_str(), "-v", nullptr);
        } else {
            ::execl(executable_.c_str(), executable_.c_str(), "-c", configFile.c_str(), nullptr);
        }
        ::_exit(127);
    }
    pid_ = pid;
    startWatchdog();
    if (waitUntilAccepting(logOffset)) {
        return true;
    }
    stop();
    return false;
}

// The broker drops root's rights at start, which clears a parent-death signal, so a test process that
// dies without its destructors (a crash, a time-out kill) would leave the broker running. A small child
// of ours waits on a pipe whose other end only this process holds; when this process ends, the pipe
// closes and the child ends the broker.
void MosquittoBroker::startWatchdog() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    const pid_t broker = pid_;
    pid_t pid = ::fork();
    if (pid == 0) {
        // Raw system calls only: the forked copy of a threaded (and instrumented) process must not take
        // locks that another thread held at the fork.
        ::syscall(SYS_dup2, fds[0], 0);
        ::syscall(SYS_close_range, 1u, ~0u, 0u);  // other brokers' pipe ends too, so they see their end
        char byte = 0;
        while (::syscall(SYS_read, 0, &byte, 1) != 0) {
            if (errno != EINTR) {
                break;
            }
        }
        ::syscall(SYS_kill, broker, SIGTERM);
        ::_exit(0);
    }
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        return;
    }
    watchdogPid_ = pid;
    watchdogFd_ = fds[1];
}

// Called only once the broker is reaped or about to be: the watchdog is killed before its pipe closes,
// so it never signals a process id that may belong to someone else by then.
void MosquittoBroker::stopWatchdog() {
    if (watchdogPid_ > 0) {
        ::kill(watchdogPid_, SIGKILL);
        int status = 0;
        ::waitpid(watchdogPid_, &status, 0);
        watchdogPid_ = -1;
    }
    if (watchdogFd_ >= 0) {
        ::close(watchdogFd_);
        watchdogFd_ = -1;
    }
}

bool MosquittoBroker::waitUntilAccepting(size_t logOffset) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // it ended, most likely because the port was taken
            return false;
        }
        // The "running" line comes after every listener is bound, so a connection that succeeds then
        // reaches this broker and not one that another test started on the same port.
        std::ifstream in(logFile_);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        const std::string log = all.size() > logOffset ? all.substr(logOffset) : std::string();
        size_t running = log.rfind(" running");
        size_t error = log.rfind("Error:");
        if (running != std::string::npos && (error == std::string::npos || error < running) &&
            canConnect(port_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void MosquittoBroker::stop() {
    stopWatchdog();
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    reapWithin(pid_, std::chrono::seconds(5), status);
    pid_ = -1;
}

bool MosquittoBroker::restart() {
    stop();
    // The port stays reserved; a retry covers a listener socket the kernel has not released yet.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (start()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string MosquittoBroker::logText() const {
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int MosquittoBroker::subscribeCount(const std::string& clientId, const std::string& filter) const {
    int count = 0;
    for (const auto& entry : logEntries(logFile_)) {
        // Each granted filter of a SUBSCRIBE is logged as "<client id> <qos> <filter>".
        for (const char* qos : {" 0 ", " 1 ", " 2 "}) {
            if (entry == clientId + qos + filter) {
                ++count;
            }
        }
    }
    return count;
}

int MosquittoBroker::unsubscribeCount(const std::string& clientId, const std::string& filter) const {
    int count = 0;
    for (const auto& entry : logEntries(logFile_)) {
        // Each filter of an UNSUBSCRIBE is logged as "<client id> <filter>".
        if (entry == clientId + " " + filter) {
            ++count;
        }
    }
    return count;
}

}  // namespace qim::testing
