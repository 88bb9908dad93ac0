/*
 * Measures how fast a BACnet/IP server answers three kinds of read request. runAll first fetches
 * the object list through one Requester, keeps the objects that have a Present_Value, and then
 * hands load one request-building function per kind. load gives every client thread its own
 * Requester and latency list, so the threads share only the failure counter, the end time and the
 * read-only inputs. The Figures come back in a fixed order, which printFigures relies on to name
 * its rows.
 */
#pragma once

// ReadProperty and ReadPropertyMultiple load from several clients against one BACnet/IP server:
// Present_Value spread over the server's objects, Present_Value and Status_Flags of ten objects, and
// ALL of one object, with requests per second and latency percentiles. The object set comes from the
// server's Object_List, read first, so the same run fits any server.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/bench/BipClient.h"

namespace bacnet::bench {

// Several client threads use the same Target at once, so threadStart has to bear being called
// concurrently.
struct Target {
    std::string host;
    uint16_t port = 0;
    std::string bindHost = "127.0.0.1";  // where the clients send from
    // Runs first in every thread that talks to the target (for instance, to enter a network namespace).
    std::function<void()> threadStart = {};
};

// One client that sends a confirmed request and waits for its answer.
class Requester {
public:
    explicit Requester(const Target& t) : link_(t.host, t.port, t.bindHost) {}

    // The first id handed out is 1, and after 255 the cast wraps it to 0. A late answer could only
    // be taken for a new one after 256 further requests.
    uint8_t nextInvoke() { return invoke_ = static_cast<uint8_t>(invoke_ + 1); }

    // Sends the APDU (its invoke id in byte 2) and gives the answer's APDU, or empty after the wait.
    std::optional<std::vector<uint8_t>> ask(std::span<const uint8_t> apdu, std::chrono::milliseconds wait) {
        // The two NPDU octets are the protocol version and a control octet that says a reply is
        // expected. The request goes out without network addresses.
        std::vector<uint8_t> npdu = {0x01, 0x04};
        npdu.insert(npdu.end(), apdu.begin(), apdu.end());
        link_.sendNpdu(npdu);
        const auto until = Clock::now() + wait;
        while (auto a = link_.nextApdu(until)) {
            // A request holds its invoke id in byte 2, while answers hold it in byte 1. Type 0x10
            // is an unconfirmed request, whose byte 1 is a service choice that could equal the id
            // by chance. Anything skipped here, such as the late answer to a request that timed
            // out, does not extend the wait, because the deadline stays fixed.
            if (a->size() >= 3 && (*a)[1] == apdu[2] && ((*a)[0] & 0xF0) != 0x10) return a;
        }
        return std::nullopt;
    }

private:
    bench::BipClient link_;
    uint8_t invoke_ = 0;
};

inline std::vector<uint8_t> readRequest(uint8_t invoke, ObjectId object, uint32_t property, uint32_t index) {
    uint8_t b[64];
    Writer w(b);
    encodeReadPropertyRequest(w, invoke, object, property, index);
    return std::vector<uint8_t>(w.written().begin(), w.written().end());
}

// The server's Object_List, element by element (a whole list of thousands would not fit one answer).
inline std::vector<ObjectId> objectList(Requester& r) {
    // The highest instance number is the standard's wildcard for a Device object, so the server's
    // real device instance need not be known.
    const ObjectId device{OBJECT_DEVICE, BACNET_MAX_INSTANCE};
    // Index 0 of a BACnet array gives its number of elements.
    auto countAnswer =
        r.ask(readRequest(r.nextInvoke(), device, PROP_OBJECT_LIST, 0), std::chrono::seconds(3));
    auto element = [](const std::vector<uint8_t>& a) -> std::optional<BacnetValue> {
        // The comparison takes in the flag bits of the first octet too, so a segmented ack counts
        // as no answer. The three octets skipped next are the PDU type, the invoke id and the
        // service choice.
        if (a.empty() || a[0] != PDU_TYPE_COMPLEX_ACK) return std::nullopt;
        Reader rd(std::span<const uint8_t>(a).subspan(3));
        if (!decodeCtx<ObjectId>(rd, 0) || !decodeCtx<uint64_t>(rd, 1)) return std::nullopt;
        // The array index is optional in the answer; only one that is present but malformed is an
        // error.
        if (rd.nextIsContext(2) && !decodeCtx<uint64_t>(rd, 2)) return std::nullopt;
        if (!rd.readOpening(3)) return std::nullopt;
        return decodeAppValue(rd);
    };
    std::vector<ObjectId> out;
    auto count = countAnswer ? element(*countAnswer) : std::nullopt;
    // Without a readable count the list is empty, which makes runAll return no figures.
    if (!count || !std::holds_alternative<uint64_t>(*count)) return out;
    // Array elements count from 1. One that fails or times out is left out, so the result can be
    // shorter than the count.
    for (uint64_t i = 1; i <= std::get<uint64_t>(*count); ++i) {
        auto a = r.ask(readRequest(r.nextInvoke(), device, PROP_OBJECT_LIST, static_cast<uint32_t>(i)),
                       std::chrono::seconds(3));
        auto v = a ? element(*a) : std::nullopt;
        if (v && std::holds_alternative<ObjectId>(*v)) out.push_back(std::get<ObjectId>(*v));
    }
    return out;
}

// Decides which objects enter the loads. A type added here must have a Present_Value on the
// servers measured, or its reads count as failures.
inline bool hasPresentValue(const ObjectId& o) {
    switch (o.type) {
        case OBJECT_ANALOG_INPUT:
        case OBJECT_ANALOG_OUTPUT:
        case OBJECT_ANALOG_VALUE:
        case OBJECT_BINARY_INPUT:
        case OBJECT_BINARY_OUTPUT:
        case OBJECT_BINARY_VALUE:
        case OBJECT_ACCUMULATOR:
            return true;
        default:
            return false;
    }
}

struct Figures {
    // Counts successful answers only, over the nominal length of the run.
    double perSecond = 0;
    double p50 = 0, p90 = 0, p99 = 0;  // microseconds
    unsigned failed = 0;
};

// Runs `clients` threads for `seconds`, each asking the request that make(client, n) builds.
inline Figures load(
    const Target& t, unsigned clients, unsigned seconds,
    const std::function<std::vector<uint8_t>(uint8_t invoke, unsigned client, unsigned n)>& make) {
    // Each thread appends to its own element and the outer vector is not resized while they run,
    // so no lock is needed.
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<unsigned> failed{0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // This must come before the Requester is made, so that its socket is opened in
            // whatever environment the hook has set up.
            if (t.threadStart) t.threadStart();
            Requester r(t);
            // The end is checked only between requests, so the last one may overrun it by its wait
            // of up to two seconds.
            for (unsigned n = 0; Clock::now() < end; ++n) {
                const auto request = make(r.nextInvoke(), c, n);
                // The clock starts after the request has been built, which keeps the encoding out
                // of the latency.
                const auto t0 = Clock::now();
                auto a = r.ask(request, std::chrono::seconds(2));
                // Timeouts, errors, rejects and segmented acks are all failures, and their times
                // stay out of the percentiles.
                if (!a || (*a)[0] != PDU_TYPE_COMPLEX_ACK) {
                    ++failed;
                    continue;
                }
                latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.failed = failed;
    if (all.empty()) return f;
    f.perSecond = static_cast<double>(all.size()) / seconds;
    // Takes the sorted value at index q times the count, rounded down. With 250 samples the 99th
    // percentile is at 247.5, so index 247.
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
    f.p50 = at(0.50);
    f.p90 = at(0.90);
    f.p99 = at(0.99);
    return f;
}

inline std::vector<Figures> runAll(const Target& t, unsigned clients, unsigned seconds,
                                   std::vector<ObjectId>& objects) {
    // The list is read on a thread of its own so that the effects of threadStart do not stay on
    // the caller's thread. The immediate join means objects is filled before it is used below.
    std::thread([&] {
        if (t.threadStart) t.threadStart();
        Requester r(t);
        objects = objectList(r);
    }).join();
    std::vector<ObjectId> values;
    std::copy_if(objects.begin(), objects.end(), std::back_inserter(values), hasPresentValue);
    // This also protects the modulo operations below from a zero divisor.
    if (values.empty()) return {};
    const auto pv = [&](uint8_t invoke, unsigned c, unsigned n) {
        // The large strides scatter clients and successive requests over the list. With 5000
        // values client 0 reads indexes 0, 4729, 4458 and so on, while client 1 starts at 2919.
        return readRequest(invoke, values[(c * 7919 + n * 104729) % values.size()], PROP_PRESENT_VALUE,
                           BACNET_ARRAY_ALL);
    };
    const auto ten = [&](uint8_t invoke, unsigned c, unsigned n) {
        std::vector<ReadAccessSpec> specs;
        for (unsigned k = 0; k < 10; ++k) {
            // Each request takes ten neighbouring entries and the next one moves on by ten: client
            // 1 at n = 2 starts at 31 + 20 = 51. With fewer than ten values the modulo repeats
            // objects within a request.
            specs.push_back(ReadAccessSpec{
                values[(c * 31 + n * 10 + k) % values.size()],
                {PropertyReference{PROP_PRESENT_VALUE}, PropertyReference{PROP_STATUS_FLAGS}}});
        }
        uint8_t b[512];
        Writer w(b);
        encodeReadPropertyMultipleRequest(w, invoke, specs);
        return std::vector<uint8_t>(w.written().begin(), w.written().end());
    };
    const auto all = [&](uint8_t invoke, unsigned, unsigned) {
        uint8_t b[64];
        Writer w(b);
        // All clients read the same first object, so this load measures the expansion of ALL
        // rather than object lookup.
        encodeReadPropertyMultipleRequest(w, invoke,
                                          {ReadAccessSpec{values[0], {PropertyReference{PROP_ALL}}}});
        return std::vector<uint8_t>(w.written().begin(), w.written().end());
    };
    // A braced list is evaluated from left to right, so the loads run one after another and do not
    // compete. Their order must match the names in printFigures.
    return {load(t, clients, seconds, pv), load(t, clients, seconds, ten), load(t, clients, seconds, all)};
}

inline Target parseTarget(const std::string& text) {
    // The text needs a colon. Splitting at the last one leaves earlier colons in the host part.
    const auto colon = text.rfind(':');
    return Target{text.substr(0, colon),
                  static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10))};
}

// The figures of one run, with the reference server's beside them when there are any.
inline void printFigures(unsigned clients, unsigned seconds, size_t objectCount,
                         const std::vector<Figures>& ours, std::optional<size_t> referenceObjects,
                         const std::vector<Figures>& theirs) {
    std::printf(
        "ReadProperty / ReadPropertyMultiple, %u clients, %u s per load; %zu objects in the Object_List",
        clients, seconds, objectCount);
    if (referenceObjects) std::printf(" (reference: %zu)", *referenceObjects);
    std::printf("\n%-34s %10s %9s %9s %9s %7s   %s\n", "load", "req/s", "p50 us", "p90 us", "p99 us",
                "failed", "reference req/s p50 p90 p99 failed");
    // One name for each load of runAll, in the same order. A fourth load needs a fourth name,
    // since the loop below indexes this array by the size of ours.
    const char* names[] = {"RP Present_Value, spread", "RPM PV+Status_Flags of 10 objects",
                           "RPM ALL of one object"};
    for (size_t i = 0; i < ours.size(); ++i) {
        const Figures& f = ours[i];
        std::printf("%-34s %10.0f %9.0f %9.0f %9.0f %7u", names[i], f.perSecond, f.p50, f.p90, f.p99,
                    f.failed);
        // The reference list may be empty or shorter, in which case the row ends after our own
        // figures.
        if (i < theirs.size()) {
            const Figures& r = theirs[i];
            std::printf("   %.0f %.0f %.0f %.0f %u", r.perSecond, r.p50, r.p90, r.p99, r.failed);
        }
        std::printf("\n");
    }
}

}  // namespace bacnet::bench
