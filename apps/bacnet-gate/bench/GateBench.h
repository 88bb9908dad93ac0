#pragma once

// What the load runs against the real bacnet-gate share: their options, the sensors they fill the
// register store with, and the threads that speak BACnet from the client's namespace.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apps/bacnet-gate/tests/program/GateNetnsRig.h"
#include "bacnet/stack/Stack.h"
#include "bacnet/stack/bench/BipClient.h"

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

// The NPDU header of a request to the gateway device (routed false) or, through the virtual network, to
// the virtual device of that instance; expecting a reply.
inline std::vector<uint8_t> RequestNpdu(bool routed, uint32_t device) {
    if (!routed) {
        return {0x01, 0x04};
    }
    // To the virtual network, the device's 4-byte address, hop count 255.
    return {0x01,
            0x24,
            0x00,
            testing::GateNetnsRig::kVirtualNetwork,
            0x04,
            static_cast<uint8_t>(device >> 24),
            static_cast<uint8_t>(device >> 16),
            static_cast<uint8_t>(device >> 8),
            static_cast<uint8_t>(device),
            0xff};
}

// SubscribeCOV without expiry to an Analog Input of a device.
inline void SubscribeCov(bacnet::bench::BipClient& link, bool routed, uint32_t device, uint32_t analogInput,
                         uint32_t process, bool confirmed, uint8_t invoke) {
    uint8_t apdu[64];
    bacnet::Writer writer(apdu);
    bacnet::BACNET_SUBSCRIBE_COV_DATA data;
    data.subscriberProcessIdentifier = process;
    data.monitoredObjectIdentifier = bacnet::ObjectId{bacnet::OBJECT_ANALOG_INPUT, analogInput};
    data.issueConfirmedNotifications = confirmed;
    data.lifetime = 0;
    bacnet::encodeSubscribeCovRequest(writer, invoke, data);
    std::vector<uint8_t> npdu = RequestNpdu(routed, device);
    npdu.insert(npdu.end(), writer.written().begin(), writer.written().end());
    link.sendNpdu(npdu);
}

// A COV notification of an Analog Input's present value.
struct Notified {
    uint32_t process = 0;
    uint32_t device = 0;
    uint32_t analogInput = 0;
    float value = 0;
    std::optional<uint8_t> invoke;  // a confirmed notification's, to answer
};
inline std::optional<Notified> DecodeNotification(std::span<const uint8_t> a) {
    using namespace bacnet;
    std::optional<uint8_t> invoke;
    if (a.size() >= 2 && a[0] == 0x10 && a[1] == SERVICE_UNCONFIRMED_COV_NOTIFICATION) {
        a = a.subspan(2);
    } else if (a.size() >= 4 && (a[0] & 0xF0) == 0 && a[3] == SERVICE_CONFIRMED_COV_NOTIFICATION) {
        invoke = a[2];
        a = a.subspan(4);
    } else {
        return std::nullopt;
    }
    Reader r(a);
    const auto pid = decodeCtx<uint64_t>(r, 0);
    const auto device = pid ? decodeCtx<ObjectId>(r, 1) : std::nullopt;
    const auto object = device ? decodeCtx<ObjectId>(r, 2) : std::nullopt;
    if (!object || !decodeCtx<uint64_t>(r, 3) || !r.readOpening(4) || !decodeCtx<Enumerated>(r, 0) ||
        !r.readOpening(2)) {
        return std::nullopt;
    }
    const auto value = decodeAppValue(r);
    if (!value || !std::holds_alternative<float>(*value)) {
        return std::nullopt;
    }
    return Notified{static_cast<uint32_t>(*pid), device->instance, object->instance, std::get<float>(*value),
                    invoke};
}

// The Simple-ACK of a confirmed notification from the gateway device.
inline void AnswerNotification(bacnet::bench::BipClient& link, uint8_t invoke) {
    const uint8_t npdu[] = {0x01, 0x00, 0x20, invoke, bacnet::SERVICE_CONFIRMED_COV_NOTIFICATION};
    link.sendNpdu(npdu);
}

// The median and the 99th percentile of a sample, sorted here.
struct Percentiles {
    double median = 0;
    double p99 = 0;
};
inline Percentiles PercentilesOf(std::vector<double>& v) {
    if (v.empty()) {
        return {};
    }
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2],
            v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))]};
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
