/*
 * Sets up the register store for tests on a root of its own and reads the store's file back
 * through separate connections. StoreOnRoot wires loggers, fake source, migration and manager,
 * then opens the store if asked to. BridgeDbTest builds on it: its writes go through the manager's
 * transactions, while its SQL helpers open a fresh connection per call and so see committed data.
 * FakeBacnetSource records what it is asked before it picks an answer.
 */
#include "bridge/db/tests/BridgeDbFixture.h"

#include <SQLiteCpp/Statement.h>

#include "bridge/model/BacnetObjectType.h"
#include "bridge/model/RegisterValue.h"
#include "bridge/model/RegisterValueUnit.h"
#include "foundation/base/Constants.h"

namespace qim::bridge::db::testing {

TestLoggers::TestLoggers() : logger::LoggerManager(4) {
    init();
    setDefaultVerbosity(0);
}

DeviceBacnetRows FakeBacnetSource::getDeviceBacnetRows(const std::string& devEui, bool isOwnBrand,
                                                       int indexInBrand,
                                                       const std::vector<model::RegisterModel>& registers) {
    Call call{devEui, isOwnBrand, indexInBrand, {}, false};
    for (const auto& reg : registers) {
        call.codecKeys.push_back(reg.getCodecKey());
    }
    try {
        // This connection has no busy timeout, so BEGIN IMMEDIATE throws at once if another
        // connection holds the write lock. The ROLLBACK gives the lock back with nothing changed.
        // A missing file also ends as not writable, since the open does not create one.
        SQLite::Database other(StorePath().string(), SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE;");
        other.exec("ROLLBACK;");
        call.storeWritable = true;
    } catch (const SQLite::Exception&) {
        call.storeWritable = false;
    }
    calls.push_back(call);

    if (auto found = answers.find(devEui); found != answers.end()) {
        return found->second;
    }
    DeviceBacnetRows answer;
    answer.status = DeviceBacnetRows::Status::Rows;
    // Numbering restarts at each call, so the first registers of two devices both get global index
    // 1000.
    for (std::size_t i = 0; i < registers.size(); ++i) {
        answer.rows.push_back(RegisterBacnetRow{
            registers[i].getId(),
            model::BacnetRegDescription(model::BacnetObjectType::ANALOG_INPUT, static_cast<int32_t>(i),
                                        static_cast<int32_t>(1000 + i), std::nullopt)});
    }
    return answer;
}

DeviceAccessModes FakeBacnetSource::getDeviceAccessModes(const std::string& devEui,
                                                         const std::vector<model::RegisterModel>&) {
    accessCalls.push_back(devEui);
    if (auto found = accessAnswers.find(devEui); found != accessAnswers.end()) {
        return found->second;
    }
    DeviceAccessModes answer;
    answer.status = DeviceBacnetRows::Status::Rows;
    return answer;
}

std::filesystem::path StorePath() { return foundation::constants::BridgeDbFolder() + "/core-gate.db"; }

std::unique_ptr<SQLite::Database> OpenSecondConnection() {
    auto db = std::make_unique<SQLite::Database>(StorePath().string(), SQLite::OPEN_READWRITE);
    // Waits up to 10 s for a lock instead of failing at once. SQLite keeps foreign_keys per
    // connection, so it has to be switched on here again.
    db->setBusyTimeout(10000);
    db->exec("PRAGMA foreign_keys = ON;");
    return db;
}

StoreOnRoot::StoreOnRoot(bool bindSource, bool runInit) {
    // The source is bound before init, because opening an older store may run migration steps that
    // need it. Without runInit a test can first write such a store; initOk then stays false.
    if (bindSource) {
        migration.init(source);
    }
    if (runInit) {
        initOk = db.init();
    }
}

std::int64_t BridgeDbTest::queryInt(const std::string& sql) const {
    auto other = OpenSecondConnection();
    SQLite::Statement query(*other, sql);
    // The statement must yield a row, as COUNT(*) does, or getColumn throws. A NULL reads as 0.
    query.executeStep();
    return query.getColumn(0).getInt64();
}

std::string BridgeDbTest::queryText(const std::string& sql) const {
    auto other = OpenSecondConnection();
    SQLite::Statement query(*other, sql);
    if (!query.executeStep()) {
        return "<no row>";
    }
    return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
}

void BridgeDbTest::execSql(const std::string& sql) const { OpenSecondConnection()->exec(sql); }

std::vector<std::int64_t> BridgeDbTest::addDeviceWithRegs(const std::string& devEui,
                                                          const std::vector<std::string>& codecKeys,
                                                          double value, bool isConfig) const {
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
                    return db().devicesService().addDevice(tx, devEui, model::DeviceType::TAVRIN);
                }).has_value());
    for (const auto& key : codecKeys) {
        // Each register has its own transaction, so a failed one leaves the earlier ones stored.
        // Its -1 keeps the ids aligned with codecKeys.
        auto id = InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
            return db().regsService().insertRegister(tx, NumberRegister(devEui, key, value, isConfig));
        });
        EXPECT_TRUE(id.has_value()) << key;
        ids.push_back(id.value_or(-1));
    }
    return ids;
}

model::RegisterModel NumberRegister(const std::string& devEui, const std::string& codecKey, double value,
                                    bool isConfig, bool isMetadata) {
    // The model takes isMetadata before isConfig, the reverse of this function's parameters;
    // swapping two bools would compile silently.
    return model::RegisterModel(devEui, codecKey, isMetadata, isConfig, model::RegisterValue(value),
                                codecKey + " name", model::RegisterValueUnit(62));
}

}  // namespace qim::bridge::db::testing
