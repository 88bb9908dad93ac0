#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace qim::testing {

// Two network namespaces joined by a veth pair, for tests that need broadcasts and the interface name
// "end0" without touching any real network: the server's side end0 with 192.0.2.1/24, the client's
// peer0 with 192.0.2.2/24. The names are unique per object ("<tag>-srv-<pid>-<n>"), and the destructor
// deletes both namespaces. Needs root; ok() is false, after a line on standard error, when the pair
// could not be made, and then nothing is left behind. The shell twin is testing/netns_pair.sh.
class NetnsPair {
public:
    static constexpr const char* kServerIp = "192.0.2.1";
    static constexpr const char* kClientIp = "192.0.2.2";
    static constexpr const char* kBroadcast = "192.0.2.255";

    explicit NetnsPair(const std::string& tag = "gw") {
        static std::atomic<unsigned> counter{0};
        const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(++counter);
        server_ = tag + "-srv-" + suffix;
        client_ = tag + "-cli-" + suffix;
        if (::geteuid() != 0) {
            std::fprintf(stderr, "NetnsPair: network namespaces need root\n");
            server_.clear();
            client_.clear();
            return;
        }
        ok_ = Run({"ip", "netns", "add", server_}) && Run({"ip", "netns", "add", client_}) &&
              Run({"ip", "link", "add", "end0", "netns", server_, "type", "veth", "peer", "name", "peer0",
                   "netns", client_}) &&
              Run({"ip", "-n", server_, "addr", "add", std::string(kServerIp) + "/24", "dev", "end0"}) &&
              Run({"ip", "-n", client_, "addr", "add", std::string(kClientIp) + "/24", "dev", "peer0"}) &&
              Run({"ip", "-n", server_, "link", "set", "lo", "up"}) &&
              Run({"ip", "-n", client_, "link", "set", "lo", "up"}) &&
              Run({"ip", "-n", server_, "link", "set", "end0", "up"}) &&
              Run({"ip", "-n", client_, "link", "set", "peer0", "up"});
        if (!ok_) {
            std::fprintf(stderr, "NetnsPair: cannot create the namespaces %s and %s\n", server_.c_str(),
                         client_.c_str());
            remove();
        }
    }
    ~NetnsPair() { remove(); }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return ok_; }
    const std::string& serverNamespace() const { return server_; }
    const std::string& clientNamespace() const { return client_; }
    // A command line run inside one of the namespaces.
    std::vector<std::string> inServer(const std::vector<std::string>& argv) const {
        return inside(server_, argv);
    }
    std::vector<std::string> inClient(const std::vector<std::string>& argv) const {
        return inside(client_, argv);
    }

    // Runs a program found on the PATH and waits for it; true when it exits with 0.
    static bool Run(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            return false;
        }
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    static std::vector<std::string> inside(const std::string& ns, const std::vector<std::string>& argv) {
        std::vector<std::string> out = {"ip", "netns", "exec", ns};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    void remove() {
        if (!server_.empty()) Run({"ip", "netns", "del", server_});
        if (!client_.empty()) Run({"ip", "netns", "del", client_});
        server_.clear();
        client_.clear();
        ok_ = false;
    }

    std::string server_;
    std::string client_;
    bool ok_ = false;
};

}  // namespace qim::testing
