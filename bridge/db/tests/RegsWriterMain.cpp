// A second program on the register store: adds one to every uplink register of a device, round after
// round, each round one transaction that reads and then writes. Prints the rounds that failed and exits
// 1 when any did. Arguments: DevEUI, rounds, a ready file it creates once the store is open, and a start
// file it waits for (at most 30 s), so that several writers begin together.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/db/BridgeDbManager.h"
#include "bridge/db/BridgeDbMigrationManager.h"
#include "foundation/logger/LoggerManager.h"

namespace {

class NoBacnetSource : public qim::bridge::db::IBacnetBackfillSource {
public:
    qim::bridge::db::DeviceBacnetRows getDeviceBacnetRows(
        const std::string&, bool, int, const std::vector<qim::bridge::model::RegisterModel>&) override {
        return {qim::bridge::db::DeviceBacnetRows::Status::SourceUnavailable, {}};
    }
    qim::bridge::db::DeviceAccessModes getDeviceAccessModes(
        const std::string&, const std::vector<qim::bridge::model::RegisterModel>&) override {
        return {qim::bridge::db::DeviceBacnetRows::Status::SourceUnavailable, {}};
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace qim::bridge;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DEVEUI ROUNDS READY_FILE START_FILE\n", argv[0]);
        return 2;
    }
    const std::string devEui = argv[1];
    const int rounds = std::atoi(argv[2]);

    qim::logger::LoggerManager loggers(4);
    loggers.init();
    loggers.setDefaultVerbosity(3);
    NoBacnetSource source;
    db::BridgeDbMigrationManager migration(loggers);
    migration.init(source);
    db::BridgeDbManager store(loggers, migration);
    if (!store.init()) {
        return 2;
    }
    std::ofstream(argv[3]) << "ready\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(argv[4])) {
        if (std::chrono::steady_clock::now() > deadline) {
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool ok = store.protectMultipleRequest(
            [&](const qim::bridge::db::BridgeDbTransaction& tx) {
                auto regs = store.regsService().getUplinkRegsLinkedToDeveui(devEui);
                if (!regs || regs->empty()) {
                    return false;
                }
                std::vector<db::RegisterValueUpdate> updates;
                for (const auto& reg : *regs) {
                    updates.emplace_back(reg.getId(),
                                         model::RegisterDbValue{reg.getValue().asDouble() + 1.0});
                }
                std::vector<std::int64_t> changed;
                auto count = store.regsService().updateRegistersValue(tx, updates, changed);
                return count && *count == static_cast<int>(updates.size());
            },
            "writerRound");
        if (!ok) {
            ++failures;
        }
    }
    std::printf("failed rounds: %d\n", failures);
    return failures == 0 ? 0 : 1;
}
