// COV latency: the time from a client's WriteProperty that changes an Analog Value's present value to
// the arrival of its notification, against a server on the library whose loop runs as bacnet-gate's:
// receive for at most 500 ms, then the COV task and, once a second, the timers. Configurations: 1, 20
// and 128 subscriptions in one virtual device, and one subscription in each of 100 virtual devices.
// Prints the median and the 99th percentile of each; with --reference HOST:PORT the same for that
// server's device (its Analog Values 1..n, addressed without a network), side by side.
// Usage: bacnet_cov_latency_bench [--samples N] [--wait MS] [--configs 1,20,128,spread]
//                                 [--reference HOST:PORT]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/bench/BipClient.h"

using namespace bacnet;
using bacnet::bench::Clock;

namespace {

constexpr uint16_t kVirtualNetwork = 2;
const int kNetworks[] = {kVirtualNetwork, -1};

struct Config {
    std::string name;
    unsigned devices = 1;    // virtual devices holding subscriptions
    unsigned perDevice = 1;  // subscriptions (and Analog Values) in each
};

// The server on the library, in its own thread: the only thread that touches the library.
class Server {
public:
    Server(const Config& c, unsigned waitMs) : waitMs_(waitMs) {
        StackContext::Instance().reset();
        debug_sink_set([](std::string_view) {});  // the COV lines would swamp the figures
        Device_Init(nullptr);
        BipOptions options;
        options.iface = "127.0.0.1";
        options.port = 0;
        auto link = BipDatalink::Open(options);
        if (!link) {
            std::fprintf(stderr, "cov bench: no datalink on 127.0.0.1\n");
            std::exit(1);
        }
        port_ = link->port();
        datalink_set(std::move(link));
        Device_Set_Object_Instance_Number(10000);
        Routing_Device_Init(10000);
        for (unsigned d = 1; d <= c.devices; ++d) {
            const uint32_t instance = 10000 + d;
            const uint16_t index = Add_Routed_Device(instance, nullptr, nullptr);
            DEVICE_OBJECT_DATA* rec = Get_Routed_Device_Object(index);
            rec->address.net = kVirtualNetwork;
            rec->address.len = 4;
            for (int i = 0; i < 4; ++i) rec->address.adr[i] = static_cast<uint8_t>(instance >> (24 - 8 * i));
            for (uint32_t k = 1; k <= c.perDevice; ++k) {
                Analog_Value_Create(k);
                Analog_Value_Present_Value_Set(k, 0.0f, 0);
            }
        }
        Set_Routed_Device_Object_Index(0);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_WRITE_PROPERTY, handler_write_property);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_SUBSCRIBE_COV, handler_cov_subscribe);
        thread_ = std::thread([this] { loop(); });
    }
    ~Server() {
        running_ = false;
        thread_.join();
        datalink_cleanup();
        debug_sink_set(nullptr);
    }
    uint16_t port() const { return port_; }

private:
    void loop() {
        uint8_t buffer[MAX_PDU];
        BacnetAddress src;
        auto last = Clock::now();
        while (running_) {
            const uint16_t n = datalink_receive(&src, buffer, sizeof buffer, waitMs_);
            Set_Routed_Device_Object_Index(0);
            if (n > 0) routing_npdu_handler(&src, kNetworks, buffer, n);
            Set_Routed_Device_Object_Index(0);
            handler_cov_task();
            const auto now = Clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (ms > 1000) {
                last = now;
                dcc_timer_seconds(static_cast<uint32_t>(ms / 1000));
                handler_cov_timer_seconds(static_cast<uint32_t>(ms / 1000));
                Device_Timer(static_cast<uint16_t>(ms));
                tsm_timer_milliseconds(static_cast<uint16_t>(ms));
            }
        }
    }
    unsigned waitMs_;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The client: hand-made frames, so that it shares nothing with the server's thread.
class Client {
public:
    Client(const std::string& host, uint16_t port) : link_(host, port) {}

    // routed: the device is addressed on the virtual network by its instance; else directly.
    void send(std::optional<uint32_t> routedInstance, std::span<const uint8_t> apdu) {
        std::vector<uint8_t> f = {0x01};
        if (routedInstance) {
            f.insert(f.end(), {0x24, 0x00, kVirtualNetwork, 0x04});
            for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(*routedInstance >> (24 - 8 * i)));
            f.push_back(0xff);
        } else {
            f.push_back(0x04);
        }
        f.insert(f.end(), apdu.begin(), apdu.end());
        link_.sendNpdu(f);
    }
    void subscribe(std::optional<uint32_t> device, uint32_t av, uint32_t pid) {
        uint8_t apdu[64];
        Writer w(apdu);
        BACNET_SUBSCRIBE_COV_DATA data;
        data.subscriberProcessIdentifier = pid;
        data.monitoredObjectIdentifier = ObjectId{OBJECT_ANALOG_VALUE, av};
        data.lifetime = 0;
        encodeSubscribeCovRequest(w, nextInvoke(), data);
        send(device, w.written());
    }
    void write(std::optional<uint32_t> device, uint32_t av, float value) {
        uint8_t apdu[64];
        Writer w(apdu);
        encodeConfirmedHeader(w, nextInvoke(), SERVICE_CONFIRMED_WRITE_PROPERTY);
        encodeCtxObjectId(w, 0, OBJECT_ANALOG_VALUE, av);
        encodeCtxUnsigned(w, 1, PROP_PRESENT_VALUE);
        encodeOpeningTag(w, 3);
        encodeAppReal(w, value);
        encodeClosingTag(w, 3);
        encodeCtxUnsigned(w, 4, 16);
        send(device, w.written());
    }
    struct Notified {
        uint32_t device = 0;
        uint32_t av = 0;
        float value = 0;
    };
    // The next notification within the wait, other frames skipped.
    std::optional<Notified> next(Clock::time_point until) {
        while (auto apdu = link_.nextApdu(until)) {
            std::span<const uint8_t> a(*apdu);
            if (a.size() < 2 || a[0] != 0x10 || a[1] != SERVICE_UNCONFIRMED_COV_NOTIFICATION) continue;
            Reader r(a.subspan(2));
            auto pid = decodeCtx<uint64_t>(r, 0);
            auto device = decodeCtx<ObjectId>(r, 1);
            auto object = decodeCtx<ObjectId>(r, 2);
            auto time = decodeCtx<uint64_t>(r, 3);
            if (!pid || !device || !object || !time || !r.readOpening(4)) continue;
            auto property = decodeCtx<Enumerated>(r, 0);
            if (!property || !r.readOpening(2)) continue;
            auto value = decodeAppValue(r);
            if (!value || !std::holds_alternative<float>(*value)) continue;
            return Notified{device->instance, object->instance, std::get<float>(*value)};
        }
        return std::nullopt;
    }

private:
    uint8_t nextInvoke() { return invoke_ = static_cast<uint8_t>(invoke_ == 255 ? 1 : invoke_ + 1); }
    bench::BipClient link_;
    uint8_t invoke_ = 0;
};

struct Figures {
    double medianMs = 0;
    double p99Ms = 0;
    unsigned samples = 0;
    unsigned lost = 0;
};

// Subscribes to every Analog Value, waits for the first notifications, then changes one value per
// sample and times its notification.
Figures measure(Client& client, const Config& c, bool routed, unsigned samples) {
    const unsigned total = c.devices * c.perDevice;
    auto deviceOf = [&](unsigned i) -> std::optional<uint32_t> {
        if (!routed) return std::nullopt;
        return 10001 + i / c.perDevice;
    };
    for (unsigned i = 0; i < total; ++i) client.subscribe(deviceOf(i), 1 + i % c.perDevice, 100 + i);
    // One round of the machine per device sends the first notification of every subscription.
    const auto setupEnd = Clock::now() + std::chrono::seconds(60 + 2 * total);
    unsigned first = 0;
    while (first < total && client.next(setupEnd)) ++first;
    Figures f;
    std::vector<double> ms;
    float value = 0;
    for (unsigned s = 0; s < samples; ++s) {
        const unsigned i = s * 7919 % total;
        const std::optional<uint32_t> device = deviceOf(i);
        const uint32_t wantDevice = routed ? *device : 0;
        const uint32_t av = 1 + i % c.perDevice;
        value += 10.0f;
        const auto t0 = Clock::now();
        client.write(device, av, value);
        const auto until = t0 + std::chrono::seconds(30 + 3 * total);
        bool got = false;
        while (auto n = client.next(until)) {
            if ((!routed || n->device == wantDevice) && n->av == av && n->value == value) {
                got = true;
                break;
            }
        }
        if (!got) {
            ++f.lost;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    f.samples = static_cast<unsigned>(ms.size());
    if (!ms.empty()) {
        f.medianMs = ms[ms.size() / 2];
        f.p99Ms = ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.99))];
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned samples = 5;
    unsigned waitMs = 500;
    std::string configs = "1,20,128,spread";
    std::string reference;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--samples") samples = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (key == "--wait") waitMs = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (key == "--configs") configs = argv[i + 1];
        if (key == "--reference") reference = argv[i + 1];
    }
    std::printf("COV latency, WriteProperty to notification; loop wait %u ms, %u samples each\n", waitMs,
                samples);
    std::printf("%-28s %12s %12s %8s %26s\n", "configuration", "median ms", "p99 ms", "lost",
                "reference median / p99 ms");
    std::stringstream list(configs);
    for (std::string name; std::getline(list, name, ',');) {
        Config c;
        c.name = name;
        if (name == "spread") {
            c.devices = 100;
            c.perDevice = 1;
            c.name = "1 in each of 100 devices";
        } else {
            c.perDevice = static_cast<unsigned>(std::strtoul(name.c_str(), nullptr, 10));
            c.name = name + " in one device";
            if (c.perDevice == 0 || c.perDevice > MAX_COV_SUBSCRIPTIONS) continue;
        }
        Figures ours;
        {
            Server server(c, waitMs);
            Client client("127.0.0.1", server.port());
            ours = measure(client, c, true, samples);
        }
        std::string theirs = "-";
        if (!reference.empty() && c.devices == 1) {
            const auto colon = reference.rfind(':');
            Client client(reference.substr(0, colon),
                          static_cast<uint16_t>(std::strtoul(reference.c_str() + colon + 1, nullptr, 10)));
            const Figures r = measure(client, c, false, samples);
            char text[64];
            std::snprintf(text, sizeof text, "%.1f / %.1f", r.medianMs, r.p99Ms);
            theirs = text;
        }
        std::printf("%-28s %12.1f %12.1f %8u %26s\n", c.name.c_str(), ours.medianMs, ours.p99Ms, ours.lost,
                    theirs.c_str());
        std::fflush(stdout);
    }
    return 0;
}
