#pragma once

// What the load runs against the real bacnet-gate share: their options, the sensors they fill the
// register store with, and the threads that speak BACnet from the client's namespace.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "apps/bacnet-gate/tests/program/GateNetnsRig.h"

namespace qim::bacnetgate::bench {

// --key value pairs; a key given without a value is ignored.
class Options {
public:
    Options(int argc, char** argv) {
        for (int i = 1; i + 1 < argc; i += 2) {
            values_[argv[i]] = argv[i + 1];
        }
    }
    unsigned number(const std::string& key, unsigned fallback) const {
        const auto it = values_.find(key);
        return it == values_.end() ? fallback
                                   : static_cast<unsigned>(std::strtoul(it->second.c_str(), nullptr, 10));
    }
    std::string text(const std::string& key) const {
        const auto it = values_.find(key);
        return it == values_.end() ? std::string() : it->second;
    }

private:
    std::map<std::string, std::string> values_;
};

// The DevEUI of the n-th own-brand or third-party load sensor.
inline std::string LoadSensorEui(bool ownBrand, unsigned n) {
    char text[17];
    std::snprintf(text, sizeof text, "%s%08x", ownBrand ? "70b3d57e" : "a8404100", n);
    return text;
}

// Own-brand, then third-party sensors of `registers` Analog Inputs each, made through the bridge core.
// Prints its progress now and then, since a thousand sensors take a while.
inline bool CreateLoadSensors(testing::GateNetnsRig& rig, unsigned own, unsigned third, unsigned registers) {
    const std::string mapping = testing::AnalogInputsMapping(static_cast<int>(registers));
    const std::string ownProfile = rig.addProfile("LOAD-OWN", mapping, true);
    const std::string thirdProfile = rig.addProfile("LOAD-THIRD", mapping, false);
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned n = 0; n < own + third; ++n) {
        const bool ownBrand = n < own;
        if (!rig.createSensor(LoadSensorEui(ownBrand, ownBrand ? n : n - own),
                              ownBrand ? ownProfile : thirdProfile)) {
            std::fprintf(stderr, "sensor %u could not be made:\n%s\n", n, rig.logs().c_str());
            return false;
        }
        if ((n + 1) % 100 == 0) {
            std::fprintf(stderr, "%u sensors made\n", n + 1);
        }
    }
    std::fprintf(stderr, "%u sensors of %u registers made in %.1f s\n", own + third, registers,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return true;
}

// The network namespace this process started in, kept before the rig moves the main thread; a thread
// that enters it again reaches servers on this machine's own loopback (a reference server).
class HomeNamespace {
public:
    HomeNamespace() : fd_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {}
    ~HomeNamespace() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HomeNamespace(const HomeNamespace&) = delete;
    HomeNamespace& operator=(const HomeNamespace&) = delete;
    bool enter() const { return fd_ >= 0 && ::setns(fd_, CLONE_NEWNET) == 0; }

private:
    int fd_;
};

}  // namespace qim::bacnetgate::bench
