// The backup a replace import writes before its first deletion, on a real file of a temporary root.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include "apps/panel-server/services/SensorsReplaceBackup.h"
#include "bridge/model/RegisterModel.h"
#include "bridge/model/RegisterValue.h"
#include "bridge/model/RegisterValueUnit.h"
#include "foundation/base/Constants.h"
#include "foundation/logger/LogLevel.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::panel {
namespace {

namespace fs = std::filesystem;
using bridge::model::RegisterModel;
using bridge::model::RegisterValue;
using google::protobuf::util::MessageDifferencer;

// The register's name and unit are the same whatever the arguments, so the round-trip test below
// compares neither; a test that needs them to differ has to build its model itself.
std::shared_ptr<const RegisterModel> Register(const std::string& devEui, const std::string& key,
                                              bool metadata, bool config, RegisterValue value) {
    return std::make_shared<const RegisterModel>(devEui, key, metadata, config, std::move(value), "name",
                                                 bridge::model::RegisterValueUnit(62));
}

// One joined sensor with an index, registers of every value type and two downlinks waiting in its
// queue, one that never joined.
SensorsReplaceBackup::Contents TwoSensors() {
    // The lists are independent of the sensors on purpose: 00000000000000b1 stands in the file's
    // list without a kept sensor, and 00000000000000a2 is a kept sensor the file's list does not
    // name.
    SensorsReplaceBackup::Contents contents;
    contents.type = SensorType::Type::ThirdParty;
    // Not in sorted order: the comparison after reading fails if the backup sorts the list or
    // loses its order.
    contents.fileDevEuis = {"00000000000000b1", "00000000000000a1"};
    contents.creating = true;
    contents.keptInPlace = {"00000000000000a1"};
    KeptSensor joined;
    joined.device.set_dev_eui("00000000000000a1");
    joined.device.set_name("hall");
    joined.device.set_device_profile_id("0b5c6f7e-1a2b-4c3d-8e9f-000000000001");
    joined.device.set_join_eui("70b3d57ed0000000");
    (*joined.device.mutable_tags())["LOCATION"] = "hall; north";
    joined.keys.set_dev_eui("00000000000000a1");
    joined.keys.set_nwk_key(std::string(32, 'a'));
    api::DeviceActivation session;
    session.set_dev_eui("00000000000000a1");
    session.set_dev_addr("01020304");
    session.set_app_s_key(std::string(32, 'b'));
    // The largest 32-bit unsigned number: it comes back wrong if it passes through a signed 32-bit
    // integer or a float on its way to the file and back.
    session.set_f_cnt_up(4294967295U);
    session.set_a_f_cnt_down(3);
    joined.activation = session;
    joined.globalIndex = 512;
    // The last number is above 4294967296, so it survives only where 64 bits are kept for it.
    joined.stats = {-112, -4, 1797000000123};
    api::DeviceQueueItem bytes;
    bytes.set_id("5d0c6a52-9d8e-4c3b-a1f0-000000000001");
    bytes.set_dev_eui("00000000000000a1");
    bytes.set_f_port(9);
    bytes.set_confirmed(true);
    // The length is given because the first byte is zero: built from the literal alone, the string
    // would end there and be empty. The byte 0xff is never part of valid UTF-8, so the data cannot
    // stand in JSON as plain text.
    bytes.set_data(std::string("\x00\xff\x10", 3));
    api::DeviceQueueItem object;
    object.set_id("5d0c6a52-9d8e-4c3b-a1f0-000000000002");
    // This item carries an object in place of bytes and no DevEUI, so both shapes of a queued
    // downlink pass through the file.
    object.set_f_port(1);
    (*object.mutable_object()->mutable_fields())["label"].set_string_value("x");
    joined.queue = {bytes, object};
    // Register() returns a pointer to const, so the model is copied into one that can still be
    // changed, to give it a downlink id. The quotes and the line break in its value must be
    // escaped in JSON.
    auto label = std::make_shared<RegisterModel>(
        *Register("00000000000000a1", "label", false, true, RegisterValue("a \"b\"\n")));
    // Names the second item of the queue, so that the register refers to a downlink that is kept
    // with it.
    label->setLatestDownlinkUuid(object.id());
    // A number, a truth value, a text, a metadata entry and a NaN. JSON has no number for NaN, so
    // the last one shows that the backup keeps it by some other form and does not drop the
    // register.
    joined.registers = {Register("00000000000000a1", "temperature", false, false, RegisterValue(21.5)),
                        Register("00000000000000a1", "open", false, false, RegisterValue(true)), label,
                        Register("00000000000000a1", "rssi", true, false, RegisterValue(-97.0)),
                        Register("00000000000000a1", "broken", false, false,
                                 RegisterValue(std::numeric_limits<double>::quiet_NaN()))};
    // Activation, index, statistics, queue and registers stay at their defaults, which checks that
    // absent parts come back absent.
    KeptSensor silent;
    silent.device.set_dev_eui("00000000000000a2");
    silent.keys.set_dev_eui("00000000000000a2");
    silent.keys.set_nwk_key(std::string(32, 'c'));
    contents.sensors = {joined, silent};
    return contents;
}

class SensorsReplaceBackupTest : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, so the temporary root exists
    // before DefaultPath() is evaluated for the backup; moving it below the backup would break
    // that.
    qim::testing::TempRoot root;
    qim::testing::RecordingLogger logger;
    SensorsReplaceBackup backup{SensorsReplaceBackup::DefaultPath()};
};

TEST_F(SensorsReplaceBackupTest, ReadsBackWhatItWroteReadableByItsOwnerOnly) {
    EXPECT_EQ(backup.path(), foundation::constants::BridgeDbFolder() + "/sensors-replace-backup.json");
    // The folder has to be made first: write() fails when it is missing, as the end of the last
    // test shows.
    fs::create_directories(fs::path(backup.path()).parent_path());
    EXPECT_FALSE(backup.exists());
    // Reading without a file gives an empty result and logs no error: the logger is not cleared in
    // this test, and the count at its end must be 0.
    EXPECT_FALSE(backup.read(logger));
    const auto written = TwoSensors();
    ASSERT_TRUE(backup.write(written, logger)) << logger.all();
    ASSERT_TRUE(backup.exists());
    struct stat info {};
    ASSERT_EQ(::stat(backup.path().c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions; 0600 is read and
    // write for the owner and nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(backup.path() + ".tmp"));

    const auto read = backup.read(logger);
    ASSERT_TRUE(read) << logger.all();
    EXPECT_EQ(read->type, SensorType::Type::ThirdParty);
    EXPECT_EQ(read->fileDevEuis, written.fileDevEuis);
    EXPECT_TRUE(read->creating);
    EXPECT_EQ(read->keptInPlace, written.keptInPlace);
    // The size checks that guard an index are ASSERTs, since a shorter list would make the loops
    // read past its end.
    ASSERT_EQ(read->sensors.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const KeptSensor& want = written.sensors[i];
        const KeptSensor& got = read->sensors[i];
        EXPECT_TRUE(MessageDifferencer::Equals(got.device, want.device)) << got.device.DebugString();
        EXPECT_TRUE(MessageDifferencer::Equals(got.keys, want.keys)) << got.keys.DebugString();
        // Stops the test if just one side has an activation, so the dereferences below are reached
        // only when both have one.
        ASSERT_EQ(got.activation.has_value(), want.activation.has_value());
        if (want.activation) {
            EXPECT_TRUE(MessageDifferencer::Equals(*got.activation, *want.activation));
        }
        ASSERT_EQ(got.queue.size(), want.queue.size());
        for (std::size_t q = 0; q < want.queue.size(); ++q) {
            EXPECT_TRUE(MessageDifferencer::Equals(got.queue[q], want.queue[q]))
                << got.queue[q].DebugString();
        }
        EXPECT_EQ(got.globalIndex, want.globalIndex);
        EXPECT_EQ(got.stats.rssi, want.stats.rssi);
        EXPECT_EQ(got.stats.snr, want.stats.snr);
        EXPECT_EQ(got.stats.lastSeen, want.stats.lastSeen);
        ASSERT_EQ(got.registers.size(), want.registers.size());
        for (std::size_t r = 0; r < want.registers.size(); ++r) {
            EXPECT_EQ(got.registers[r]->getDevEui(), want.device.dev_eui());
            EXPECT_EQ(got.registers[r]->getCodecKey(), want.registers[r]->getCodecKey());
            EXPECT_EQ(got.registers[r]->getIsMetadata(), want.registers[r]->getIsMetadata());
            EXPECT_EQ(got.registers[r]->getIsConfig(), want.registers[r]->getIsConfig());
            EXPECT_EQ(got.registers[r]->getLatestDownlinkUuid(), want.registers[r]->getLatestDownlinkUuid());
            const RegisterValue& value = want.registers[r]->getValue();
            // NaN is unequal to itself, so an ordinary comparison cannot prove it was kept. The
            // value is asked for its type first, and the NaN case then checks type and NaN
            // separately.
            if (value.isNumber() && std::isnan(value.asDouble())) {
                EXPECT_TRUE(got.registers[r]->getValue().isNumber());
                EXPECT_TRUE(std::isnan(got.registers[r]->getValue().asDouble()));
                continue;
            }
            EXPECT_EQ(got.registers[r]->getValue(), value) << got.registers[r]->getValue().toPrintString();
        }
    }

    EXPECT_TRUE(backup.remove(logger));
    EXPECT_FALSE(backup.exists());
    EXPECT_TRUE(backup.remove(logger));  // nothing left to remove
    EXPECT_EQ(logger.countLevel(foundation::LogLevel::ERROR), 0) << logger.all();
}

// A backup left by a version that did not record the sensors kept in place reads with none: its undo
// removes and puts back each sensor of its file, as that version's did.
TEST_F(SensorsReplaceBackupTest, ABackupWithoutTheSensorsKeptInPlaceReadsWithNone) {
    fs::create_directories(fs::path(backup.path()).parent_path());
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and closed before read() opens the file. Besides keptInPlace, the sensor has no activation,
    // index, statistics or queue, and reading must accept that too.
    std::ofstream(backup.path())
        << R"({"type": 0, "creating": true, "fileDevEuis": ["00000000000000a1", "00000000000000b1"],)"
        << R"( "sensors": [{"device": {"dev_eui": "00000000000000a1"}, "keys": {"nwk_key": ")"
        << std::string(32, 'a') << R"("}, "registers": []}]})";
    const auto read = backup.read(logger);
    ASSERT_TRUE(read) << logger.all();
    EXPECT_EQ(read->fileDevEuis, (std::vector<std::string>{"00000000000000a1", "00000000000000b1"}));
    EXPECT_TRUE(read->creating);
    EXPECT_TRUE(read->keptInPlace.empty());
    ASSERT_EQ(read->sensors.size(), 1u);
    EXPECT_EQ(read->sensors.front().device.dev_eui(), "00000000000000a1");
}

// A crash while the backup is replaced leaves the temporary file, never a half-written backup; a backup
// that cannot be read is never taken for an empty one, and is set aside for the operator.
TEST_F(SensorsReplaceBackupTest, ACutShortWriteNeverSpoilsTheBackup) {
    fs::create_directories(fs::path(backup.path()).parent_path());
    auto first = TwoSensors();
    ASSERT_TRUE(backup.write(first, logger));
    // Stands for an earlier write that stopped halfway; the next write must succeed although this
    // file is in its way.
    std::ofstream(backup.path() + ".tmp") << "{\"type\": 1, \"sens";
    // With one sensor fewer, the count of 1 read below can come only from the second write, not
    // from the first backup of two.
    first.sensors.pop_back();
    ASSERT_TRUE(backup.write(first, logger));
    ASSERT_TRUE(backup.read(logger));
    EXPECT_EQ(backup.read(logger)->sensors.size(), 1u);

    // Two ways to be unreadable: text that is no complete JSON, and valid JSON whose dev_eui is
    // the number 7 where a text belongs.
    for (const std::string& text : {std::string("{\"type\": 1, \"sens"),
                                    std::string(R"({"type": 0, "sensors": [{"device": {"dev_eui": 7}}]})")}) {
        SCOPED_TRACE(text);
        // Cleared for each text, so that the count of exactly one error belongs to this read
        // alone.
        logger.clear();
        std::ofstream(backup.path(), std::ios::trunc) << text;
        EXPECT_FALSE(backup.read(logger));
        EXPECT_EQ(logger.countLevel(foundation::LogLevel::ERROR), 1) << logger.all();
        // A failed read leaves the file where it is; moving it away is the separate call after the
        // loop.
        EXPECT_TRUE(backup.exists());
    }
    // The file still holds the second text here. It is renamed with the suffix ".unreadable",
    // which frees the backup's own path.
    backup.setAside(logger);
    EXPECT_FALSE(backup.exists());
    EXPECT_TRUE(fs::exists(backup.path() + ".unreadable"));

    // A folder that does not exist: the write fails and says so.
    SensorsReplaceBackup nowhere((root.path() / "missing/backup.json").string());
    logger.clear();
    EXPECT_FALSE(nowhere.write(first, logger));
    EXPECT_EQ(logger.countLevel(foundation::LogLevel::ERROR), 1) << logger.all();
}

}  // namespace
}  // namespace qim::panel
