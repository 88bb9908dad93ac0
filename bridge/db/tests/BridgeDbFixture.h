#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge/db/BridgeDbManager.h"
#include "bridge/db/BridgeDbMigrationManager.h"
#include "bridge/db/IBacnetBackfillSource.h"
#include "bridge/model/RegisterModel.h"
#include "foundation/logger/LoggerManager.h"
#include "testing/TempRoot.h"

namespace qim::bridge::db::testing {

// A logger manager already initialised, every line from TRACE up on standard output.
class TestLoggers : public logger::LoggerManager {
public:
    TestLoggers();
};

// Stands in for the bridge core: answers each device with the rows a test sets, and records every call
// with whether the register store's file was free for a writer at that moment.
class FakeBacnetSource : public IBacnetBackfillSource {
public:
    struct Call {
        std::string devEui;
        bool isOwnBrand = false;
        int indexInBrand = -1;
        std::vector<std::string> codecKeys;
        bool storeWritable = false;
    };

    // Answers: for a DevEUI with an answer set, that answer; otherwise one analog input per register
    // (index in device = its position, global index = 1000 + its position).
    std::map<std::string, DeviceBacnetRows> answers;
    std::vector<Call> calls;

    DeviceBacnetRows getDeviceBacnetRows(const std::string& devEui, bool isOwnBrand, int indexInBrand,
                                         const std::vector<model::RegisterModel>& registers) override;

    // Access modes: for a DevEUI with an answer set, that answer; otherwise none named. The DevEUIs
    // asked, in order.
    std::map<std::string, DeviceAccessModes> accessAnswers;
    std::vector<std::string> accessCalls;

    DeviceAccessModes getDeviceAccessModes(const std::string& devEui,
                                           const std::vector<model::RegisterModel>& registers) override;
};

// Runs one write of the store in a transaction of its own, as a program's single write does, and gives
// the write's result; committed when that result is true or a value.
template <typename Write>
auto InOwnTransaction(const BridgeDbManager& db, Write&& write) {
    std::invoke_result_t<Write&, const BridgeDbTransaction&> result{};
    db.protectMultipleRequest(
        [&](const BridgeDbTransaction& tx) {
            result = write(tx);
            return static_cast<bool>(result);
        },
        "test write");
    return result;
}

// Path of the register store under the current root.
std::filesystem::path StorePath();

// A second connection to the store's file, as another program would have.
std::unique_ptr<SQLite::Database> OpenSecondConnection();

// The register store of one program on a fresh root.
struct StoreOnRoot {
    explicit StoreOnRoot(bool bindSource = true, bool runInit = true);

    qim::testing::TempRoot root;
    TestLoggers loggers;
    FakeBacnetSource source;
    BridgeDbMigrationManager migration{loggers};
    BridgeDbManager db{loggers, migration};
    bool initOk = false;
};

class BridgeDbTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_.initOk); }

    const BridgeDbManager& db() const { return store_.db; }
    std::int64_t queryInt(const std::string& sql) const;
    std::string queryText(const std::string& sql) const;
    void execSql(const std::string& sql) const;

    // Adds the device (own brand, next index) and one register per codec key; the ids in key order.
    std::vector<std::int64_t> addDeviceWithRegs(const std::string& devEui,
                                                const std::vector<std::string>& codecKeys, double value = 0.0,
                                                bool isConfig = false) const;

    StoreOnRoot store_;
};

// A NUMBER register of a device, not stored yet.
model::RegisterModel NumberRegister(const std::string& devEui, const std::string& codecKey, double value,
                                    bool isConfig = false, bool isMetadata = false);

}  // namespace qim::bridge::db::testing
