// Rate of uplink-sized register updates on the register store: one transaction per uplink holding the
// device's radio statistics and its 20 register values, over 1000 devices in turn, on a WAL file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/db/BridgeDbManager.h"
#include "bridge/db/BridgeDbMigrationManager.h"
#include "bridge/model/RegisterModel.h"
#include "bridge/model/RegisterValue.h"
#include "bridge/model/RegisterValueUnit.h"
#include "foundation/logger/LoggerManager.h"
#include "testing/TempRoot.h"

namespace {

using namespace qim::bridge;

// Used twice: as the number of devices the set-up makes and as the divisor that wraps the uplink
// counter, so uplink 1000 comes back to device 0.
constexpr int kDevices = 1000;
constexpr int kRegistersPerDevice = 20;

// Answers both back-fill questions with SourceUnavailable and no rows, so the migration manager
// can be started without a real source of BACnet data.
class NoBacnetSource : public db::IBacnetBackfillSource {
public:
    db::DeviceBacnetRows getDeviceBacnetRows(const std::string&, bool, int,
                                             const std::vector<model::RegisterModel>&) override {
        return {db::DeviceBacnetRows::Status::SourceUnavailable, {}};
    }
    db::DeviceAccessModes getDeviceAccessModes(const std::string&,
                                               const std::vector<model::RegisterModel>&) override {
        return {db::DeviceBacnetRows::Status::SourceUnavailable, {}};
    }
};

// The ids keep the order of insertion, so ids[r] is the row of the register named "field" plus r.
struct Device {
    std::string devEui;
    std::vector<std::int64_t> ids;
};

// One store with 1000 devices of 20 registers, made once for every benchmark of the run.
struct Store {
    // The order matters: the loggers are initialised before the managers that take them, and the
    // migration manager is initialised before the database manager is built on it. A failure from
    // manager->init() on ends up in ok, which the benchmarks test before they touch a device.
    Store() : loggers(4) {
        loggers.init();
        loggers.setDefaultVerbosity(4);
        migration = std::make_unique<db::BridgeDbMigrationManager>(loggers);
        migration->init(source);
        manager = std::make_unique<db::BridgeDbManager>(loggers, *migration);
        ok = manager->init();
        for (int d = 0; d < kDevices && ok; ++d) {
            Device device;
            // Eleven fixed characters and a five-digit number make the 16 of a DevEUI. Starting at
            // 10000 keeps the width constant: d = 0 gives 10000 and d = 999 gives 10999.
            device.devEui = "70B3D57ED00" + std::to_string(10000 + d);
            // A brand has only 500 device indexes (0..499), so 1000 devices fit only when split
            // evenly over the two brands.
            const auto type = d < 500 ? model::DeviceType::TAVRIN : model::DeviceType::THIRD_PARTY;
            // One transaction holds a device and all its registers. A false from the lambda
            // reaches ok and ends the outer loop.
            ok = manager->protectMultipleRequest(
                [&](const qim::bridge::db::BridgeDbTransaction& tx) {
                    if (!manager->devicesService().addDevice(tx, device.devEui, type)) {
                        return false;
                    }
                    for (int r = 0; r < kRegistersPerDevice; ++r) {
                        auto id = manager->regsService().insertRegister(
                            tx, model::RegisterModel(device.devEui, "field" + std::to_string(r), false, false,
                                                     model::RegisterValue(0.0), "Field",
                                                     model::RegisterValueUnit(95)));
                        if (!id) {
                            return false;
                        }
                        device.ids.push_back(*id);
                    }
                    return true;
                },
                "benchSetup");
            devices.push_back(std::move(device));
        }
    }
    // Members are destroyed in reverse order: the database manager goes before the migration
    // manager, source and loggers it was built with, and the temporary root goes last. Keep this
    // order when adding members.
    qim::testing::TempRoot root;
    qim::logger::LoggerManager loggers;
    NoBacnetSource source;
    std::unique_ptr<db::BridgeDbMigrationManager> migration;
    std::unique_ptr<db::BridgeDbManager> manager;
    std::vector<Device> devices;
    bool ok = false;
};

// Built at the first call and shared by both benchmarks, so values written by one are still there
// for the next. The call stands before the timed loop, which keeps the set-up out of the measured
// time.
Store& store() {
    static Store instance;
    return instance;
}

// changing: every register gets a new value at each uplink; otherwise the values repeat and no row changes.
void runUplinks(benchmark::State& state, bool changing) {
    auto& s = store();
    if (!s.ok) {
        state.SkipWithError("store set-up failed");
        return;
    }
    std::int64_t uplink = 0;
    std::int64_t changedTotal = 0;
    for (auto _ : state) {
        const auto& device = s.devices[static_cast<std::size_t>(uplink % kDevices)];
        // With changing set, uplink 1234 goes to device 234 and gives its register 3 the value
        // 1234.3. Without it, register 3 gets 1.3 at every uplink, so a second visit to a device
        // brings nothing new.
        const double base = changing ? static_cast<double>(uplink) : 1.0;
        std::vector<db::RegisterValueUpdate> updates;
        updates.reserve(device.ids.size());
        for (std::size_t r = 0; r < device.ids.size(); ++r) {
            updates.emplace_back(device.ids[r], model::RegisterDbValue{base + static_cast<double>(r) / 10.0});
        }
        // Made anew for each uplink, so its size can be added to the total without counting
        // earlier ids again.
        std::vector<std::int64_t> changed;
        const bool ok = s.manager->protectMultipleRequest(
            [&](const qim::bridge::db::BridgeDbTransaction& tx) {
                // The statistics come first, and the && leaves the registers untouched if they
                // fail. The last-seen time grows with each uplink, so the device's row gets a new
                // value even when the register values repeat.
                return s.manager->devicesService().updateDeviceStats(tx, device.devEui, -80, 7,
                                                                     1700000000 + uplink) &&
                       s.manager->regsService().updateRegistersValue(tx, updates, changed).has_value();
            },
            "processUplinkEvent");
        // After SkipWithError the function has to leave the loop itself; returning here also
        // leaves the counters below unset.
        if (!ok) {
            state.SkipWithError("an uplink update failed");
            return;
        }
        changedTotal += static_cast<std::int64_t>(changed.size());
        ++uplink;
    }
    state.SetItemsProcessed(uplink);
    // kIsRate makes the library divide the count by the elapsed time, so the plain totals are
    // passed here.
    state.counters["uplinks/s"] =
        benchmark::Counter(static_cast<double>(uplink), benchmark::Counter::kIsRate);
    state.counters["registers/s"] =
        benchmark::Counter(static_cast<double>(uplink * kRegistersPerDevice), benchmark::Counter::kIsRate);
    // The zero test avoids a division by zero when no uplink was run.
    state.counters["changed/uplink"] =
        uplink == 0 ? 0.0 : static_cast<double>(changedTotal) / static_cast<double>(uplink);
}

void BM_UplinkUpdates1000x20Changing(benchmark::State& state) { runUplinks(state, true); }
void BM_UplinkUpdates1000x20Unchanged(benchmark::State& state) { runUplinks(state, false); }

// At least two seconds of measuring for each benchmark spreads the uplinks over many devices
// rather than the first few.
BENCHMARK(BM_UplinkUpdates1000x20Changing)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_UplinkUpdates1000x20Unchanged)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
