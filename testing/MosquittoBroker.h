#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/LoopbackPort.h"

namespace qim::testing {

// A real mosquitto broker for one test or suite: `mosquitto -p PORT -v` (or without its packet lines) on
// 127.0.0.1 and a port held for it,
// its verbose log kept in a file of its own (read it with logText()), stopped by its pid.
// The broker is started by the constructor, which throws std::runtime_error when no broker could be
// brought to accept connections. A test process that dies without its destructors leaves no broker
// behind: a watchdog child ends it.
class MosquittoBroker {
public:
    enum class Sessions {
        LostAtRestart,       // nothing is saved: a restarted broker knows no client
        KeptAcrossRestarts,  // saved at stop, read back at start
    };
    enum class Logging {
        Verbose,         // every packet, as `-v` logs it
        WithoutPackets,  // as a broker configured to log its state: no line per packet, so a benchmark
                         // measures the clients rather than the broker's writes to its log
    };
    explicit MosquittoBroker(Sessions sessions = Sessions::LostAtRestart);
    MosquittoBroker(Sessions sessions, Logging logging);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

    // Ends the broker (SIGTERM, SIGKILL if it does not end within 5 s) and reaps it.
    void stop();
    // Stops the broker if it runs and starts it again on the same port; false when it did not come up.
    bool restart();

    // Everything the broker has logged since the fixture was made (restarts append to it).
    std::string logText() const;
    // How many times the broker logged that the client with this id subscribed to this filter.
    int subscribeCount(const std::string& clientId, const std::string& filter) const;
    // How many times the broker logged that the client with this id unsubscribed from this filter.
    int unsubscribeCount(const std::string& clientId, const std::string& filter) const;

private:
    bool start();
    // Only what this start appended to the log counts.
    bool waitUntilAccepting(size_t logOffset);
    void startWatchdog();
    void stopWatchdog();

    std::filesystem::path dir_;
    std::filesystem::path logFile_;
    std::string executable_;
    bool keepSessions_ = false;
    bool verbose_ = true;
    std::unique_ptr<LoopbackPort> reserved_;
    int port_ = 0;
    pid_t pid_ = -1;
    pid_t watchdogPid_ = -1;
    int watchdogFd_ = -1;
};

}  // namespace qim::testing
