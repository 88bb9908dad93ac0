// A burst of COV notifications through the whole gateway on MS/TP: the real bacnet-gate in device mode
// with --devices sensors on a pty pair at the serial device (38400 bps set; a pty carries the frames as
// fast as the token passes), a scripted master station 0 on the other side passing the token. The
// station subscribes --subscriptions times to the first Analog Input of every virtual device, then
// every register gets a new value at once and one "bridge/regs/updated" names them all. Meanwhile the
// station asks the gateway's Object_Identifier every 50 ms. Prints the notifications received of those
// due and how long they took, the reads answered of those asked, and the program's lines about its
// transmit queue ("MS/TP: transmit queue full", "COVnotification: the datalink holds"). Needs root
// (the rig's namespace pair).
// Usage: bacnet_gate_mstp_burst_bench [--devices N] [--subscriptions N]

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/bacnet-gate/bench/GateBench.h"
#include "bacnet/stack/Stack.h"
#include "bacnet/stack/tests/MstpStation.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/base/Constants.h"

namespace gate = qim::bacnetgate::testing;
namespace gb = qim::bacnetgate::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kDataExpectingReply = 5;

// The notifications and the Complex-ACKs the program sent the station so far.
std::pair<size_t, size_t> Heard(const bacnet::testing::ScriptedStation& station) {
    size_t notifications = 0;
    size_t answers = 0;
    for (const auto& f : station.dataFromPeer()) {
        bacnet::BACNET_NPDU_DATA npdu;
        const int h = bacnet::bacnet_npdu_decode(f.data.data(), static_cast<uint16_t>(f.data.size()), nullptr,
                                                 nullptr, &npdu);
        if (h < 0 || f.data.size() < static_cast<size_t>(h) + 2) continue;
        const uint8_t* apdu = f.data.data() + h;
        notifications += apdu[0] == 0x10 && apdu[1] == bacnet::SERVICE_UNCONFIRMED_COV_NOTIFICATION;
        answers += apdu[0] == 0x30;
    }
    return {notifications, answers};
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const gb::Options options(argc, argv);
    const unsigned devices = options.number("--devices", 100);
    const unsigned perDevice = std::min(options.number("--subscriptions", 12), 128U);
    bacnet::testing::PtyPair pty;
    gate::GateNetnsRig rig(gate::GateNetnsRig::Mode::Device, "bgm", 2);
    if (!pty.ok() || !rig.failure().empty()) {
        std::fprintf(stderr, "MS/TP burst bench: %s\n", rig.failure().c_str());
        return 1;
    }
    // MS/TP at station 1 with a short ring: only station 0 shares the line.
    const std::filesystem::path device = qim::foundation::constants::SerialDevice();
    std::filesystem::create_directories(device.parent_path());
    std::filesystem::create_symlink(pty.slaveName(), device);
    if (!rig.setSetting("bacnet.ip.enabled", 0) || !rig.setSetting("bacnet.mstp.enabled", 1) ||
        !rig.setSetting("rs485.baudrate", 38400) || !rig.setSetting("bacnet.mstp.address", 1) ||
        !rig.setSetting("bacnet.mstp.max-master", 2) || !rig.setSetting("bacnet.mstp.max-tx-per-token", 1) ||
        !gb::CreateLoadSensors(rig, devices, 0, 20) || !rig.startGate(std::chrono::minutes(10))) {
        std::fprintf(stderr, "MS/TP burst bench: %s\n", rig.failure().c_str());
        return 1;
    }
    bacnet::testing::ScriptedStation station(pty.master(), 0, 1);
    station.start();
    // Every sensor's first Analog Input and every register id of the sensors' Analog Inputs.
    const auto& regs = rig.bridge().core->getBridgeDbManager().bacnetRegsService();
    std::vector<uint32_t> inputs(devices);
    std::vector<std::int64_t> ids;
    for (unsigned n = 0; n < devices; ++n) {
        const auto rows = regs.getRegisters(gb::LoadSensorEui(true, n));
        bool first = true;
        for (const auto& row : rows ? *rows : std::vector<qim::bridge::model::BacnetRegModel>{}) {
            if (row.getCodecKey().rfind("value", 0) != 0) continue;
            if (first) inputs[n] = static_cast<uint32_t>(row.getObjectIndexInDevice());
            first = false;
            ids.push_back(row.getId());
        }
    }
    const size_t due = static_cast<size_t>(devices) * perDevice;
    const auto t0 = Clock::now();
    uint8_t invoke = 0;
    for (unsigned n = 0; n < devices; ++n) {
        const uint32_t instance = gate::GateNetnsRig::kGatewayInstance + 1 + n;
        for (uint32_t pid = 1; pid <= perDevice; ++pid) {
            uint8_t apdu[64];
            bacnet::Writer w(apdu);
            bacnet::BACNET_SUBSCRIBE_COV_DATA data;
            data.subscriberProcessIdentifier = pid;
            data.monitoredObjectIdentifier = bacnet::ObjectId{bacnet::OBJECT_ANALOG_INPUT, inputs[n]};
            data.lifetime = 0;
            bacnet::encodeSubscribeCovRequest(w, ++invoke, data);
            std::vector<uint8_t> npdu = gb::RequestNpdu(true, instance);
            npdu.insert(npdu.end(), w.written().begin(), w.written().end());
            station.queue(kDataExpectingReply, 1, std::move(npdu));
        }
    }
    if (!WaitUntil([&] { return Heard(station).first >= due; }, std::chrono::minutes(5))) {
        std::fprintf(stderr, "MS/TP burst bench: %zu of %zu first notifications\n", Heard(station).first,
                     due);
        return 1;
    }
    std::fprintf(stderr, "%zu subscriptions and their first notifications in %.1f s\n", due,
                 std::chrono::duration<double>(Clock::now() - t0).count());

    const auto [first, answersBefore] = Heard(station);
    const std::string before = rig.gateOutput();
    SQLite::Database store(qim::foundation::constants::BridgeDbFolder() + "/core-gate.db",
                           SQLite::OPEN_READWRITE);
    store.exec("UPDATE regs SET value = 2000 WHERE codec_key LIKE 'value%'");
    const auto start = Clock::now();
    if (!rig.bridge().events->publishRegistersUpdate(ids)) {
        std::fprintf(stderr, "MS/TP burst bench: the update was not published\n");
        return 1;
    }
    size_t reads = 0;
    while (Heard(station).first < first + due && Clock::now() < start + std::chrono::minutes(5)) {
        std::vector<uint8_t> read = {0x01, 0x04, 0x02, 0x75, static_cast<uint8_t>(reads),
                                     0x0c, 0x0c, 0x02, 0x00, 0x27,
                                     0x10, 0x19, 0x4b};
        station.queue(kDataExpectingReply, 1, read);
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    WaitUntil([&] { return Heard(station).second >= answersBefore + reads; }, std::chrono::seconds(10));
    const auto [notified, answers] = Heard(station);
    const std::string output = rig.gateOutput();
    const std::string during = output.size() > before.size() ? output.substr(before.size()) : std::string();
    std::printf(
        "MS/TP burst: %u virtual devices x %u subscriptions, station 0 on a pty: %zu of %zu notifications in "
        "%.2f s, %zu of %zu reads answered meanwhile; lines during the burst: %zu \"transmit queue full\", "
        "%zu "
        "\"datalink holds\"; in all %zu and %zu\n",
        devices, perDevice, notified - first, due, seconds, answers - answersBefore, reads,
        Count(during, "transmit queue full"), Count(during, "COVnotification: the datalink holds"),
        Count(output, "transmit queue full"), Count(output, "COVnotification: the datalink holds"));
    station.stop();
    return notified - first == due ? 0 : 1;
}
