// The sensor CSV export and import of the real panel-server, against the stand-in ChirpStack, a broker
// and the bridge database on a temporary root, through curl with a token.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/statvfs.h>

#include <SQLiteCpp/Database.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "api/device.pb.h"
#include "apps/panel-server/models/SensorCsv.h"
#include "apps/panel-server/models/SensorProfileEnums.h"
#include "apps/panel-server/tests/PanelServerFixture.h"
#include "foundation/base/Constants.h"
#include "foundation/util/HexUtil.h"
#include "foundation/util/StringUtil.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"
#include "testing/bridge/BridgeStack.h"

namespace qim::panel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Lines = std::vector<std::string>;

constexpr const char* kCreate = "/api.DeviceService/Create";
constexpr const char* kDelete = "/api.DeviceService/Delete";
constexpr const char* kDeleteKeys = "/api.DeviceService/DeleteKeys";
constexpr const char* kCreateKeys = "/api.DeviceService/CreateKeys";
constexpr const char* kGet = "/api.DeviceService/Get";
constexpr const char* kGetKeys = "/api.DeviceService/GetKeys";
constexpr const char* kEnqueue = "/api.DeviceService/Enqueue";
constexpr const char* kTavrinHeader =
    "Sensor global index;DEVEUI;Profile ID;Location;APPKEY;tx_period (Transmission period (minutes))\n";
constexpr const char* kThirdHeader = "Sensor global index;DEVEUI;Profile Name;Location;APPKEY;APPEUI\n";

// One configuration register, tx_period, so that the maker's files have exactly the built-in column.
const char* const kMapping = R"({
  "meta": {"lorawan_version": "1.0.3", "regional_parameters": "RP002_1_0_3", "confirmed_downlinks_config": true},
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R", "unit": "C", "protocol_specific": {"modbus": {"register_type": "input"}}}
  ]},
  "lns_metadata": {"fields": [
    {"name": "rssi", "description": "RSSI", "data_type": "NUMBER", "numeric_type": "INT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input"}}}
  ]},
  "config": {"fields": [
    {"name": "tx_period", "description": "Transmission period", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R/W", "default_value": 15,
     "protocol_specific": {"modbus": {"register_type": "holding"}}}
  ]}
})";

// A distinct AppKey per sensor, written in upper case in the files.
std::string Key(char digit) { return std::string(32, digit); }

class SensorsCsvTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        // Every line, DEBUG and TRACE ones and the HTTP traffic included, so that no AppKey can hide.
        setConf("logs.console.verbosity", 0);
        setConf("logs.traffic.verbosity", 0);
        // The maker's profiles come from the shipped folders (start-up removes the others): the root's
        // shipped-data tree is the project's with one profile folder of the test's own.
        const fs::path share = root->path() / "share/tavrin";
        fs::remove(share);
        fs::create_directory(share);
        for (const auto& entry : fs::directory_iterator(qim::testing::SourceDir() / "share")) {
            if (entry.path().filename() != "mapping") {
                fs::create_symlink(entry.path(), share / entry.path().filename());
            }
        }
        const fs::path folder = share / "mapping/th-tavrin";
        fs::create_directories(folder);
        std::ofstream(folder / "mapping.json") << kMapping;
        fs::copy_file(qim::testing::SourceDir() / "share/mapping/example-th-sensor/codec.js",
                      folder / "codec.js");
        auto third =
            qim::testing::SensorProfile(standIn->tenants().front().id(), "th-third", kMapping, false, "");
        (*third.mutable_tags())["BRAND"] = "THIRD";
        thirdId_ = standIn->addDeviceProfile(third);
        startServer();
        auth_ = {"Authorization: Bearer " + login()};
        applicationId_ = standIn->applications().front().id();
    }

    // An import or an export reads every sensor of the application, hundreds in some cases: its client
    // waits for the answer far beyond any machine's load.
    HttpReply importCsv(const std::string& query, const std::string& csv,
                        const std::optional<std::string>& contentType = std::string("text/csv")) const {
        return httpTyped("POST", "/api/v1/sensors/import/csv" + query, auth_, csv, contentType, kBulkBound);
    }
    HttpReply exportCsv(const std::string& query) const {
        return httpTyped("GET", "/api/v1/sensors/export/csv" + query, auth_, std::string(), std::nullopt,
                         kBulkBound);
    }
    static constexpr std::chrono::seconds kBulkBound{120};

    // DevEUIs of an import reply, in its order: its list, or the sensors it "created" when it left lines
    // out.
    static Lines Euis(const HttpReply& reply) {
        Lines out;
        json list = json::parse(reply.body, nullptr, false);
        if (list.is_object() && list.contains("created")) {
            list = list["created"];
        }
        if (!list.is_array()) {
            return {"<not a list: " + reply.body + ">"};
        }
        for (const auto& sensor : list) {
            EXPECT_FALSE(sensor.contains("appKey")) << sensor.dump();
            out.push_back(sensor.value("deveui", ""));
        }
        return out;
    }

    // What sqlite3 prints for the query on the bridge database, without the last line end.
    static std::string Sql(const std::string& query) {
        std::string out =
            Shell("sqlite3 " + Quote(foundation::constants::BridgeDbFolder() + "/core-gate.db") + " " +
                  Quote(query));
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // "DevEUI|is_tavrin|index" of every device row of the bridge database.
    static Lines BridgeRows() {
        Lines rows = foundation::StringUtil::Split(
            Sql("SELECT dev_eui, is_tavrin, dev_idx_in_brand FROM devices ORDER BY dev_eui"), "\n");
        rows.erase(std::remove(rows.begin(), rows.end(), std::string()), rows.end());
        return rows;
    }

    std::vector<std::string> standInEuis() const {
        std::vector<std::string> out;
        for (const auto& device : standIn->devices()) {
            out.push_back(device.dev_eui());
        }
        return out;
    }

    // A session as ChirpStack keeps it for a joined device.
    static api::DeviceActivation Session(const std::string& devEui) {
        api::DeviceActivation session;
        session.set_dev_eui(devEui);
        session.set_dev_addr("01" + devEui.substr(10));
        session.set_app_s_key(std::string(32, 'c'));
        session.set_nwk_s_enc_key(std::string(32, 'd'));
        session.set_s_nwk_s_int_key(std::string(32, 'e'));
        session.set_f_nwk_s_int_key(std::string(32, 'f'));
        session.set_f_cnt_up(417);
        session.set_n_f_cnt_down(12);
        session.set_a_f_cnt_down(3);
        return session;
    }

    // What an uplink leaves in the store: a reading of the sensor, a number stored as a real.
    static void setReading(const std::string& devEui, const std::string& key, int value) {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        db.exec("UPDATE regs SET value = " + std::to_string(value) + ".0 WHERE dev_eui = '" + devEui +
                "' AND codec_key = '" + key + "' AND is_config = 0 AND is_metadata = 0");
    }

    // The radio statistics of the sensor's last uplink, as core-gate stores them.
    static void setHeard(const std::string& devEui) {
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                            SQLite::OPEN_READWRITE);
        db.exec("UPDATE devices SET rssi = -91, snr = 7, last_seen = 1797000000 WHERE dev_eui = '" + devEui +
                "'");
    }
    static std::string Heard(const std::string& devEui) {
        return Sql("SELECT rssi, snr, last_seen FROM devices WHERE dev_eui = '" + devEui + "'");
    }

    // The stored value of one register of a sensor, as sqlite3 prints it.
    static std::string Reading(const std::string& devEui, const std::string& key, bool config = false) {
        return Sql("SELECT value FROM regs WHERE dev_eui = '" + devEui + "' AND codec_key = '" + key +
                   "' AND is_config = " + (config ? "1" : "0") + " AND is_metadata = 0");
    }

    // Everything a sensor is, as one text: its device, keys and session in ChirpStack, the payload, port
    // and confirmed flag of each downlink in its queue, its brand, radio statistics and registers in the
    // store, a register's latest downlink named by its place in the queue. Its index is left out.
    std::string sensorState(const std::string& devEui) const {
        const auto device = standIn->device(devEui);
        if (!device) {
            return "no device";
        }
        const auto keys = standIn->deviceKeys(devEui);
        const auto session = standIn->deviceActivation(devEui);
        std::string out = device->ShortDebugString() + "\nkeys " +
                          (keys ? keys->ShortDebugString() : "none") + "\nsession " +
                          (session ? session->ShortDebugString() : "none") + "\n";
        std::map<std::string, std::string> places;
        for (const auto& item : standIn->queue(devEui)) {
            places[item.id()] = "queue item " + std::to_string(places.size());
            out += "queued port " + std::to_string(item.f_port()) + (item.confirmed() ? " confirmed " : " ") +
                   foundation::HexUtil::BytesToHex(item.data(), false) + " " +
                   item.object().ShortDebugString() + "\n";
        }
        out += "row " +
               Sql("SELECT is_tavrin, rssi, snr, last_seen FROM devices WHERE dev_eui = '" + devEui + "'");
        const Lines regs =
            foundation::StringUtil::Split(Sql("SELECT codec_key, is_config, is_metadata, value, "
                                              "latest_downlink_uuid FROM regs WHERE dev_eui = '" +
                                              devEui + "' ORDER BY codec_key, is_config, is_metadata"),
                                          "\n");
        for (const auto& reg : regs) {
            const auto bar = reg.rfind('|');
            const std::string uuid = bar == std::string::npos ? std::string() : reg.substr(bar + 1);
            const auto place = places.find(uuid);
            out += "\nregister " + reg.substr(0, bar) + " downlink " +
                   (place != places.end() ? place->second : uuid);
        }
        return out;
    }

    // A sensor given back after a replace: all it was before (sensorState), and the replace's backup
    // gone.
    void expectPutBackWhole(const std::string& devEui, const std::string& before) const {
        SCOPED_TRACE(devEui);
        EXPECT_EQ(sensorState(devEui), before);
        EXPECT_FALSE(fs::exists(foundation::constants::BridgeDbFolder() + "/sensors-replace-backup.json"));
    }

    // How many downlinks were queued for the sensor since the journal was cleared.
    std::size_t enqueuedFor(const std::string& devEui) const {
        std::size_t count = 0;
        for (const auto& call : standIn->calls(kEnqueue)) {
            count += call.requestAs<api::EnqueueDeviceQueueItemRequest>()->queue_item().dev_eui() == devEui;
        }
        return count;
    }

    // How many times the log holds the text.
    std::size_t countLogged(const std::string& text) const {
        const std::string all = log();
        std::size_t count = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }

    void expectNoAppKeyInLog(const Lines& keys) const {
        const std::string text = log();
        for (const auto& key : keys) {
            EXPECT_EQ(text.find(key), std::string::npos) << key;
            EXPECT_EQ(text.find(foundation::StringUtil::ToLower(key)), std::string::npos) << key;
        }
    }

    // The lines an import left out, "line|deveui|reason" each, in the order of the file.
    static Lines NotImported(const HttpReply& reply) {
        Lines out;
        const json body = json::parse(reply.body, nullptr, false);
        if (!body.is_object() || !body.value("notImported", json()).is_array()) {
            return {"<no notImported: " + reply.body + ">"};
        }
        for (const auto& line : body["notImported"]) {
            out.push_back(std::to_string(line.value("line", 0)) + "|" + line.value("deveui", "") + "|" +
                          line.value("reason", ""));
        }
        return out;
    }

    // What global-info says of ChirpStack ("status"), or the answer when it says nothing of it.
    std::string chirpStackStatus() const {
        const auto reply = http("GET", "/api/v1/global-info", auth_);
        const json body = json::parse(reply.body, nullptr, false);
        if (!body.is_object() || !body.contains("chirpStack") || !body["chirpStack"].is_object()) {
            return std::to_string(reply.status) + " " + reply.body;
        }
        return body["chirpStack"].value("status", "");
    }
    // Polls, a few times a second, until ChirpStack's status in global-info is the one given.
    bool waitForChirpStack(const std::string& status) const {
        return qim::testing::waitFor(
            [&] {
                if (chirpStackStatus() == status) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return false;
            },
            kBulkBound);
    }
    static std::string Message(const HttpReply& reply) {
        return json::parse(reply.body, nullptr, false).value("message", "");
    }
    std::string defaultProfileId() const {
        for (const auto& profile : standIn->deviceProfiles()) {
            if (profile.name() == "th-tavrin") return profile.id();
        }
        return {};
    }
    // A single sensor's body for POST and PUT.
    std::string sensorBody(const std::string& devEui, const std::string& location, char key) const {
        return json{{"deveui", devEui},
                    {"profileId", defaultProfileId()},
                    {"appEui", "0000000000000000"},
                    {"location", location},
                    {"appKey", Key(key)}}
            .dump();
    }

    // Stops the program and moves the bridge folder onto a tmpfs of 64 MiB of its own, its files copied
    // over; false when no tmpfs can be mounted here. It is unmounted when the test ends.
    bool moveDataOntoTmpfs() {
        const std::string folder = foundation::constants::BridgeDbFolder();
        stopServer();
        const fs::path saved = root->path() / "bridges-saved";
        fs::copy(folder, saved, fs::copy_options::recursive);
        if (Shell("mount -t tmpfs -o size=64m tmpfs " + Quote(folder) + " 2>/dev/null && echo mounted") !=
            "mounted\n") {
            return false;
        }
        tmpfs_ = std::make_unique<Unmount>(folder);
        fs::copy(saved, folder, fs::copy_options::recursive);
        return true;
    }

    std::vector<std::string> auth_;
    std::string thirdId_;
    std::string applicationId_;

private:
    struct Unmount {
        explicit Unmount(std::string at) : folder(std::move(at)) {}
        ~Unmount() { Shell("umount -l " + Quote(folder)); }
        std::string folder;
    };
    std::unique_ptr<Unmount> tmpfs_;
};

// Holds the nth served call of a method (counted from 1) until released, or for two minutes at most.
class HeldCall {
public:
    HeldCall(qim::testing::ChirpStackStandIn& standIn, const std::string& method, std::size_t call)
        : state_(std::make_shared<State>()) {
        // Shared with the hook: the thread it holds wakes after this object may be gone.
        standIn.onServed(method, [state = state_, call](const qim::testing::StandInCall&) {
            std::unique_lock lock(state->mutex);
            if (++state->served != call) return;
            state->held = true;
            state->changed.notify_all();
            state->changed.wait_for(lock, std::chrono::seconds(120), [&] { return state->released; });
        });
    }
    ~HeldCall() { release(); }
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;

    // Whether the call came, within a bounded wait.
    bool reached() const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(120), [&] { return state_->held; });
    }
    void release() const {
        {
            const std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t served = 0;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

TEST_F(SensorsCsvTest, RefusedRequests) {
    ASSERT_EQ(importCsv("?profileType=tavrin&mode=add",
                        std::string(kTavrinHeader) + ";0000000000000001;th-tavrin;kept;" + Key('1') + ";15\n")
                  .status,
              200);
    struct Case {
        const char* name;
        HttpReply reply;
        int status;
        std::string source;
        std::string message;
    };
    const std::string headerOnly = kTavrinHeader;
    const std::vector<Case> kCases = {
        {"export without profileType", exportCsv(""), 400, "profileType",
         "The sensors profile type to export is missing or invalid"},
        {"export of THIRD", exportCsv("?profileType=THIRD"), 400, "profileType",
         "The sensors profile type to export is missing or invalid"},
        {"import as application/octet-stream",
         importCsv("?profileType=tavrin&mode=add", headerOnly, std::string("application/octet-stream")), 400,
         "Content-Type", "Content-Type must be 'text/csv' for CSV import."},
        {"import without Content-Type", importCsv("", headerOnly, std::nullopt), 400, "Content-Type",
         "Content-Type must be 'text/csv' for CSV import."},
        {"import of mode Replace",
         importCsv("?profileType=tavrin&mode=Replace", headerOnly, std::string("text/csv; charset=utf-8")),
         400, "mode", "Invalid sensors import mode"},
        {"import without profileType", importCsv("?mode=add", headerOnly), 400, "profileType",
         "Invalid sensors profile type to import"},
        {"import of a file without the DEVEUI column",
         importCsv("?profileType=tavrin&mode=add", "a;b;c;d;e;f\n"), 400, "CSV content",
         "Failed to parse CSV content. Please check the file format and content."},
        {"replace with no usable line", importCsv("?profileType=tavrin&mode=replace", headerOnly), 400,
         "CSV content", "The CSV content holds no valid sensor of this type: the current sensors are kept."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
        const json body = json::parse(c.reply.body, nullptr, false);
        EXPECT_EQ(body.value("code", 0), 3) << c.reply.body;
        EXPECT_EQ(body.value("source", ""), c.source);
        EXPECT_EQ(body.value("message", ""), c.message);
        ExpectCors(c.reply);
    }
    EXPECT_EQ(standIn->callCount(kDelete), 0u);
    EXPECT_EQ(standInEuis(), Lines{"0000000000000001"});
    const auto add = importCsv("?profileType=tavrin&mode=add", headerOnly);
    EXPECT_EQ(add.status, 200);
    EXPECT_EQ(add.body, "[]");
}

// A file saved in a Windows code page (a location "K\xFC" "che" with its byte 0xFC) reaches nothing: in
// either mode it is refused whole with 400 naming the line and the column, before any sensor is deleted
// or made.
TEST_F(SensorsCsvTest, AFileThatIsNotUtf8IsRefusedBeforeAnythingIsDone) {
    std::string old = kTavrinHeader;
    for (char c = '1'; c <= '3'; ++c) {
        old += std::string(";00000000000000a") + c +
               ";th-tavrin;K\xC3\xBC"
               "che " +
               c + ";" + Key(c) + ";1" + c + "\n";
    }
    ASSERT_EQ(Euis(importCsv("?profileType=tavrin&mode=add", old)).size(), 3u);
    const Lines rows = BridgeRows();
    struct Case {
        const char* name;
        std::string line;  // the file's second sensor line, in cp1252
        std::string column;
    };
    const Case kCases[] = {
        {"a location",
         ";00000000000000b2;th-tavrin;K\xFC"
         "che;" +
             Key('5') + ";12\n",
         "column 4 (Location)"},
        {"a configuration text", ";00000000000000b2;th-tavrin;;" + Key('5') + ";k\xFChl\n",
         "column 6 (tx_period (Transmission period (minutes)))"},
        {"a profile name", ";00000000000000b2;th-t\xE4vrin;;" + Key('5') + ";12\n", "column 3 (Profile ID)"},
    };
    for (const auto& c : kCases) {
        for (const char* mode : {"add", "replace"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode);
            standIn->clearJournal();
            const std::string file = std::string(kTavrinHeader) + ";00000000000000b1;th-tavrin;hall;" +
                                     Key('4') + ";11\n" + c.line + ";00000000000000b3;th-tavrin;;" +
                                     Key('6') + ";13\n";
            const auto reply = importCsv(std::string("?profileType=tavrin&mode=") + mode, file);
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_EQ(
                json::parse(reply.body, nullptr, false),
                (json{{"code", 3},
                      {"source", "CSV content"},
                      {"message", "Failed to parse CSV content: line 3: " + c.column +
                                      " is not UTF-8 text: save the file as UTF-8. Nothing is imported."}}))
                << reply.body;
            for (const char* method : {kDelete, kDeleteKeys, kCreate, "/api.DeviceService/Update"}) {
                EXPECT_EQ(standIn->callCount(method), 0u) << method;
            }
            EXPECT_EQ(BridgeRows(), rows);
        }
    }
    auto euis = standInEuis();
    std::sort(euis.begin(), euis.end());
    EXPECT_EQ(euis, (Lines{"00000000000000a1", "00000000000000a2", "00000000000000a3"}));
    EXPECT_EQ(standIn->device("00000000000000a1")->tags().at("LOCATION"),
              "K\xC3\xBC"
              "che 1");
    EXPECT_EQ(log().find("invalid UTF-8"), std::string::npos) << log();
}

TEST_F(SensorsCsvTest, ExportsReadBackByAReplaceImport) {
    // Without the index column; the third sensor's line is refused in an "add".
    const std::string file =
        "DEVEUI;Profile ID;Location;APPKEY;tx_period\n"
        "00000000000000A1;th-tavrin;\"hall; north\";" +
        Key('A') + ";30\n" + "00000000000000a2;th-tavrin;\" lobby\";" + Key('B') + ";45\n" +
        "00000000000000a3;unknown;x;" + Key('C') + ";45\n";
    const auto created = importCsv("?profileType=tavrin&mode=add", file);
    ASSERT_EQ(created.status, 400) << created.body;
    EXPECT_EQ(Euis(created), (Lines{"00000000000000a1", "00000000000000a2"}));
    EXPECT_EQ(NotImported(created), Lines{"4||no sensor profile of the brand has this name"});
    EXPECT_EQ(
        Message(created),
        "2 of the file's 3 sensor lines are imported; the others are listed under \"notImported\" with the "
        "reason");
    const auto creates = standIn->calls(kCreate);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].requestAs<api::CreateDeviceRequest>()->device().tags().at("LOCATION"),
              "hall; north");
    EXPECT_EQ(creates[0].requestAs<api::CreateDeviceRequest>()->device().join_eui(), kTavrinDefaultAppEui);
    const auto keys = standIn->calls("/api.DeviceService/CreateKeys");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].requestAs<api::CreateDeviceKeysRequest>()->device_keys().nwk_key(),
              std::string(32, 'b'));
    EXPECT_EQ(BridgeRows(), (Lines{"00000000000000a1|1|0", "00000000000000a2|1|1"}));

    // The same file again: both exist (error type 1), nothing is created.
    const auto again = importCsv("?profileType=tavrin&mode=add", file);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(Euis(again), Lines{});
    EXPECT_EQ(NotImported(again), (Lines{"2|00000000000000a1|a sensor with this DevEUI exists",
                                         "3|00000000000000a2|a sensor with this DevEUI exists",
                                         "4||no sensor profile of the brand has this name"}));
    EXPECT_TRUE(logged("Failed to create sensor with DevEUI 00000000000000a1, error type: 1"));

    const auto exported = exportCsv("?profileType=tavrin");
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(exported.header("content-type"), "text/csv");
    EXPECT_EQ(exported.header("content-disposition"), "attachment; filename=sensors_export.csv");
    const std::string want =
        std::string(kTavrinHeader) + "1;00000000000000a1;th-tavrin;\"hall; north\";" + std::string(32, 'a') +
        ";30.000000\n" + "2;00000000000000a2;th-tavrin;\" lobby\";" + std::string(32, 'b') + ";45.000000\n";
    EXPECT_EQ(exported.body, want);

    standIn->clearJournal();
    const auto replaced = importCsv("?profileType=tavrin&mode=replace", exported.body);
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(Euis(replaced), (Lines{"00000000000000a1", "00000000000000a2"}));
    // Unchanged, the sensors stay as they are: neither deleted nor created again.
    EXPECT_EQ(standIn->callCount(kDelete), 0u);
    EXPECT_EQ(standIn->callCount(kCreate), 0u);
    EXPECT_EQ(exportCsv("?profileType=tavrin").body, want);

    // A third-party file keeps its AppEUIs; its export has the third-party columns.
    const auto third = importCsv(
        "?profileType=thirdParty&mode=add",
        std::string(kThirdHeader) + "501;00000000000000b1;th-third;;" + Key('D') + ";1112131415161718\n");
    ASSERT_EQ(Euis(third), Lines{"00000000000000b1"});
    EXPECT_EQ(exportCsv("?profileType=thirdParty").body, std::string(kThirdHeader) +
                                                             "501;00000000000000b1;th-third;;" +
                                                             std::string(32, 'd') + ";1112131415161718\n");
    expectNoAppKeyInLog({Key('A'), Key('B'), Key('C'), Key('D')});
}

// A replace keeps its sensors in place and sends a configuration downlink only for a value its line
// changes; one that ChirpStack refuses is kept pending (202, the sensor marked) and goes once, by itself,
// when ChirpStack takes it.
TEST_F(SensorsCsvTest, AReplaceSendsOnlyChangedValuesAndKeepsARefusedOnePending) {
    const std::string a1 = "00000000000000a1";
    const std::string a2 = "00000000000000a2";
    const auto file = [&](const std::string& a1Period) {
        return std::string(kTavrinHeader) + "1;" + a1 + ";th-tavrin;hall;" + Key('A') + ";" + a1Period +
               "\n2;" + a2 + ";th-tavrin;lobby;" + Key('B') + ";45\n";
    };
    ASSERT_EQ(importCsv("?profileType=tavrin&mode=add", file("30")).status, 200) << log();
    struct Case {
        const char* name;
        const char* a1Period;  // the cell of a1's line
        std::size_t enqueued;  // for a1; a2's line never changes
        const char* stored;
    };
    const Case kCases[] = {
        {"the values stored", "30", 0, "30.0"},
        {"a1's value changed", "31", 1, "31.0"},
        {"a1's line without its value", "", 0, "31.0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        standIn->clearJournal();
        const auto replaced = importCsv("?profileType=tavrin&mode=replace", file(c.a1Period));
        EXPECT_EQ(replaced.status, 200) << replaced.body;
        EXPECT_EQ(Euis(replaced), (Lines{a1, a2}));
        EXPECT_EQ(standIn->callCount(kCreate), 0u);
        EXPECT_EQ(enqueuedFor(a1), c.enqueued);
        EXPECT_EQ(enqueuedFor(a2), 0u);
        EXPECT_EQ(Reading(a1, "tx_period", true), c.stored);
    }

    standIn->clearJournal();
    const std::size_t queued = standIn->queue(a1).size();
    standIn->injectStatus(kEnqueue, grpc::StatusCode::UNAVAILABLE, "queue down", 1);
    const auto refused = importCsv("?profileType=tavrin&mode=replace", file("32"));
    EXPECT_EQ(refused.status, 202) << refused.body;
    EXPECT_EQ(Euis(refused), (Lines{a1, a2}));
    for (const auto& sensor : json::parse(refused.body, nullptr, false)) {
        EXPECT_EQ(sensor.value("configDownlinkPending", false), sensor.value("deveui", "") == a1)
            << refused.body;
    }
    EXPECT_EQ(Reading(a1, "tx_period", true), "32.0");
    ASSERT_TRUE(qim::testing::waitFor([&] { return standIn->queue(a1).size() == queued + 1; })) << log();
    EXPECT_EQ(standIn->queue(a1).back().object().fields().at("tx_period").number_value(), 32.0);
    ASSERT_TRUE(
        qim::testing::waitFor([&] { return Sql("SELECT COUNT(*) FROM pending_config_downlinks") == "0"; }));
    std::size_t taken = 0;
    for (const auto& call : standIn->calls(kEnqueue)) {
        taken += call.status == grpc::StatusCode::OK ? 1 : 0;
    }
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(enqueuedFor(a2), 0u);
}

TEST_F(SensorsCsvTest, ReplaceHonoursTheGlobalIndexesItCan) {
    std::string tavrin = kTavrinHeader;
    for (const auto& [index, eui] :
         std::vector<std::pair<std::string, std::string>>{{"500", "00000000000000c1"},
                                                          {"501", "00000000000000c2"},
                                                          {"3", "00000000000000c3"},
                                                          {"3", "00000000000000c4"}}) {
        tavrin += index + ";" + eui + ";th-tavrin;;" + Key('E') + ";10\n";
    }
    const auto own = importCsv("?profileType=tavrin&mode=replace", tavrin);
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(Euis(own),
              (Lines{"00000000000000c1", "00000000000000c2", "00000000000000c3", "00000000000000c4"}));
    std::string third = kThirdHeader;
    for (const auto& [index, eui] : std::vector<std::pair<std::string, std::string>>{
             {"1001", "00000000000000d1"}, {"501", "00000000000000d2"}, {"700", "00000000000000d3"}}) {
        third += index + ";" + eui + ";th-third;;" + Key('F') + ";0102030405060708\n";
    }
    ASSERT_EQ(importCsv("?profileType=thirdParty&mode=replace", third).status, 200);
    EXPECT_EQ(BridgeRows(), (Lines{"00000000000000c1|1|499", "00000000000000c2|1|1", "00000000000000c3|1|2",
                                   "00000000000000c4|1|0", "00000000000000d1|0|1", "00000000000000d2|0|0",
                                   "00000000000000d3|0|199"}));
    const std::string refused =
        " is out of range or already requested by a previous line: the sensor gets the "
        "first free index";
    for (const auto& line : {"Sensor global index 501 of sensor 00000000000000c2",
                             "Sensor global index 3 of "
                             "sensor 00000000000000c4",
                             "Sensor global index 1001 of sensor 00000000000000d1"}) {
        EXPECT_TRUE(logged(line + refused)) << line;
    }
    // The third-party replace left the maker's sensors alone.
    EXPECT_EQ(standIn->callCount(kDelete), 0u);
}

TEST_F(SensorsCsvTest, ImportStopsAtTheLimitAndListsSensorsWithoutTheirFirstDownlink) {
    standIn->addDevices(applicationId_, thirdId_, 491, 0x7000000000000000ULL);
    standIn->injectStatusFor(kEnqueue, "00000000000000e2", grpc::StatusCode::INTERNAL, "queue refused");
    std::string file = kThirdHeader;
    for (int i = 1; i <= 12; ++i) {
        char eui[17];
        std::snprintf(eui, sizeof eui, "00000000000000e%x", i);
        file += std::string(";") + eui + ";th-third;;" + Key('7') + ";0102030405060708\n";
    }
    const auto reply = importCsv("?profileType=thirdParty&mode=add", file);
    ASSERT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("source", ""), "max_limit_sensors");
    Lines want;
    for (int i = 1; i <= 9; ++i) want.push_back("00000000000000e" + std::to_string(i));
    EXPECT_EQ(Euis(reply), want);  // e2 among them, although its downlink was refused
    const std::string limit = "|the gateway holds 500 sensors, its limit for both brands together";
    EXPECT_EQ(NotImported(reply), (Lines{"11|00000000000000ea" + limit, "12|00000000000000eb" + limit,
                                         "13|00000000000000ec" + limit}));
    EXPECT_EQ(standIn->callCount(kCreate), 9u);
    EXPECT_EQ(standIn->queue("00000000000000e2").size(), 0u);
    EXPECT_EQ(standIn->queue("00000000000000e3").size(), 1u);
    EXPECT_TRUE(
        logged("Sensor with DevEUI 00000000000000e2 is created, but its first configuration downlink "
               "was not sent."));
    EXPECT_TRUE(logged("Max sensor limit reached while importing sensors. We stop here."));
    for (const auto& call : standIn->calls("/api.DeviceService/Get")) {
        const auto& eui = call.requestAs<api::GetDeviceRequest>()->dev_eui();
        EXPECT_TRUE(eui != "00000000000000ea" && eui != "00000000000000eb" && eui != "00000000000000ec")
            << eui;
    }
    expectNoAppKeyInLog({Key('7')});
}

// At the sensor limit each line has its own reason: one whose DevEUI exists says so, the line that met
// the limit as those after it, which are neither made nor read.
TEST_F(SensorsCsvTest, AtTheLimitALineWhoseSensorExistsSaysSo) {
    const auto seeded = standIn->addDevices(applicationId_, thirdId_, 499, 0x7000000000000000ULL);
    std::string file = kThirdHeader;
    for (const std::string& eui :
         {std::string("00000000000000e1"), seeded[0], std::string("00000000000000e2"), seeded[1],
          std::string("00000000000000e3")}) {
        file += ";" + eui + ";th-third;;" + Key('7') + ";0102030405060708\n";
    }
    const auto reply = importCsv("?profileType=thirdParty&mode=add", file);
    ASSERT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("source", ""), "max_limit_sensors");
    EXPECT_EQ(Euis(reply), Lines{"00000000000000e1"});
    const std::string exists = "|a sensor with this DevEUI exists";
    const std::string limit = "|the gateway holds 500 sensors, its limit for both brands together";
    EXPECT_EQ(NotImported(reply), (Lines{"3|" + seeded[0] + exists, "4|00000000000000e2" + limit,
                                         "5|" + seeded[1] + exists, "6|00000000000000e3" + limit}));
    EXPECT_EQ(standIn->callCount(kCreate), 1u);
    for (const auto& call : standIn->calls(kGet)) {
        const auto& eui = call.requestAs<api::GetDeviceRequest>()->dev_eui();
        EXPECT_TRUE(eui != seeded[1] && eui != "00000000000000e3") << eui;
    }
}

// The answer of a replace shows a kept sensor's last uplink as the minutes since, as GET does, not as the
// time the store keeps.
TEST_F(SensorsCsvTest, AReplaceAnswersTheMinutesSinceTheLastUplinkAsGetDoes) {
    // The maker's mapping, its metadata field the last-uplink one.
    json mapping = json::parse(kMapping);
    mapping["lns_metadata"]["fields"][0].update({{"name", "minutesSinceLastRx"},
                                                 {"description", "Minutes since last uplink"},
                                                 {"numeric_type", "UINT16"}});
    auto profile =
        qim::testing::SensorProfile(standIn->tenants().front().id(), "th-heard", mapping.dump(), false, "");
    (*profile.mutable_tags())["BRAND"] = "THIRD";
    standIn->addDeviceProfile(profile);
    const std::string eui = "00000000000000b1";
    ASSERT_EQ(Euis(importCsv(
                  "?profileType=thirdParty&mode=add",
                  std::string(kThirdHeader) + ";" + eui + ";th-heard;;" + Key('3') + ";1112131415161718\n")),
              Lines{eui});
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    Sql("UPDATE regs SET value = " + std::to_string(now - std::int64_t{3} * 24 * 3600) +
        " WHERE codec_key = 'minutesSinceLastRx'");
    const auto exported = exportCsv("?profileType=thirdParty");
    ASSERT_EQ(exported.status, 200) << exported.body;
    const auto replaced = importCsv("?profileType=thirdParty&mode=replace", exported.body);
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    const json list = json::parse(replaced.body, nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 1u) << replaced.body;
    const double answered = list[0]["config"]["minutesSinceLastRx"].value("value", -1.0);
    EXPECT_GE(answered, 3 * 24 * 60);
    EXPECT_LT(answered, 3 * 24 * 60 + 60);  // the test takes far less than an hour
    const json got = json::parse(http("GET", "/api/v1/sensors/" + eui, auth_).body, nullptr, false);
    EXPECT_NEAR(got["config"]["minutesSinceLastRx"].value("value", -1.0), answered, 1.0) << got.dump();
}

// A replace that cannot delete a sensor ends there and puts back the sensors it deleted before.
TEST_F(SensorsCsvTest, AFailedDeletionEndsTheReplaceAndPutsBackWhatItDeleted) {
    // The replace gives each sensor other keys: none is kept in place.
    std::string file = kTavrinHeader;
    std::string replacement = kTavrinHeader;
    for (char c = '1'; c <= '5'; ++c) {
        file += std::string(";00000000000000f") + c + ";th-tavrin;;" + Key(c) + ";10\n";
        replacement += std::string(";00000000000000f") + c + ";th-tavrin;;" + Key(c + 4) + ";10\n";
    }
    ASSERT_EQ(Euis(importCsv("?profileType=tavrin&mode=add", file)).size(), 5u);
    const Lines rows = BridgeRows();
    ASSERT_EQ(rows.size(), 5u);
    standIn->injectStatusFor(kDelete, "00000000000000f3", grpc::StatusCode::INTERNAL, "broken row");
    const auto reply = importCsv("?profileType=tavrin&mode=replace", replacement);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("message", ""),
              "Failed to erase the current sensors, none is imported: the current sensors are kept as they "
              "were");
    auto euis = standInEuis();
    std::sort(euis.begin(), euis.end());
    EXPECT_EQ(euis, (Lines{"00000000000000f1", "00000000000000f2", "00000000000000f3", "00000000000000f4",
                           "00000000000000f5"}));
    EXPECT_EQ(BridgeRows(), rows);               // with their indexes
    EXPECT_EQ(standIn->callCount(kCreate), 7u);  // the first import's and the two put back
    // f3's keys were deleted before its device deletion failed: it has them again.
    for (char c = '1'; c <= '5'; ++c) {
        const auto keys = standIn->deviceKeys(std::string("00000000000000f") + c);
        ASSERT_TRUE(keys) << c;
        EXPECT_EQ(keys->nwk_key(), foundation::StringUtil::ToLower(Key(c)));
    }
}

// Another program holds the register store past its busy timeout while the third deletion runs: that
// sensor is gone from ChirpStack with its registers still stored. It is made whole again, and of the two
// deleted before, the one ChirpStack refuses to take back is named as pending in the answer and the log;
// it comes back in the background, the sensor routes answering again once it is.
TEST_F(SensorsCsvTest, ADeletionStoppedHalfWayIsMadeWholeAndAFailedPutBackIsNamed) {
    // The replace gives each sensor other keys: none is kept in place.
    std::string file = kTavrinHeader;
    std::string replacement = kTavrinHeader;
    for (char c = '1'; c <= '5'; ++c) {
        file += std::string(";00000000000000f") + c + ";th-tavrin;room " + c + ";" + Key(c) + ";1" + c + "\n";
        replacement +=
            std::string(";00000000000000f") + c + ";th-tavrin;room " + c + ";" + Key(c + 4) + ";1" + c + "\n";
    }
    ASSERT_EQ(Euis(importCsv("?profileType=tavrin&mode=add", file)).size(), 5u);
    const Lines rows = BridgeRows();
    std::mutex mutex;
    std::unique_ptr<SQLite::Database> holder;
    bool heldOnce = false;  // the store is held for the import's deletion of f3, not for its clean-up
    standIn->onServed(kDelete, [&](const qim::testing::StandInCall& call) {
        const auto* request = call.requestAs<api::DeleteDeviceRequest>();
        const std::lock_guard lock(mutex);
        if (request != nullptr && request->dev_eui() == "00000000000000f3" && !heldOnce) {
            heldOnce = true;
            holder = std::make_unique<SQLite::Database>(
                foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READWRITE);
            holder->exec("BEGIN IMMEDIATE");
        }
    });
    // The program's next call to ChirpStack (the profile of the first sensor to put back) comes after the
    // removal from the store has given up.
    standIn->onServed("/api.DeviceProfileService/Get", [&](const qim::testing::StandInCall&) {
        const std::lock_guard lock(mutex);
        holder.reset();
    });
    standIn->injectStatusFor(kCreate, "00000000000000f1", grpc::StatusCode::INTERNAL, "refused", 1);

    const auto reply = importCsv("?profileType=tavrin&mode=replace", replacement);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Message(reply),
              "Failed to erase the current sensors, none is imported: these sensors could not be put back "
              "yet: 00000000000000f1; the undo is pending and is tried again in the background (the sensor "
              "routes answer 503 until it is done), the others are kept as they were");
    EXPECT_TRUE(logged("Sensor 00000000000000f1 was deleted by the import and cannot be put back yet"))
        << log();
    ASSERT_TRUE(waitForChirpStack("ready")) << log();
    EXPECT_FALSE(fs::exists(foundation::constants::BridgeDbFolder() + "/sensors-replace-backup.json"));
    auto euis = standInEuis();
    std::sort(euis.begin(), euis.end());
    EXPECT_EQ(euis, (Lines{"00000000000000f1", "00000000000000f2", "00000000000000f3", "00000000000000f4",
                           "00000000000000f5"}));
    EXPECT_EQ(BridgeRows(), rows);
    const auto keys = standIn->deviceKeys("00000000000000f3");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->nwk_key(), foundation::StringUtil::ToLower(Key('3')));
    const auto exported = exportCsv("?profileType=tavrin");
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_NE(exported.body.find("3;00000000000000f3;th-tavrin;room 3;" + Key('3') + ";13.000000\n"),
              std::string::npos)
        << exported.body;
    expectNoAppKeyInLog({Key('1'), Key('2'), Key('3'), Key('4'), Key('5')});
}

// A sensor of the file that is created but cannot be read back at once exists all the same: the answer
// lists it as the file has it, and the sensor it replaces is not put back over it.
TEST_F(SensorsCsvTest, ACreatedSensorThatCannotBeReadBackIsNotPutBackOverItself) {
    ASSERT_EQ(Euis(importCsv("?profileType=tavrin&mode=add", std::string(kTavrinHeader) +
                                                                 ";00000000000000a1;th-tavrin;old a1;" +
                                                                 Key('1') + ";11\n"))
                  .size(),
              1u);
    // Once the old one is deleted, the first read of the new one's keys fails.
    standIn->onServed(kDelete, [&](const qim::testing::StandInCall&) {
        standIn->injectStatusFor("/api.DeviceService/GetKeys", "00000000000000a1",
                                 grpc::StatusCode::UNAVAILABLE, "down", 1);
    });
    const auto reply =
        importCsv("?profileType=tavrin&mode=replace",
                  std::string(kTavrinHeader) + ";00000000000000a1;th-tavrin;new a1;" + Key('5') + ";21\n");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Euis(reply), (Lines{"00000000000000a1"}));
    EXPECT_EQ(log().find("cannot be put back"), std::string::npos) << log();
    const auto exported = exportCsv("?profileType=tavrin");
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_NE(exported.body.find(";00000000000000a1;th-tavrin;new a1;" + Key('5') + ";21.000000\n"),
              std::string::npos)
        << exported.body;
}

// A replace checks first: a file it cannot take deletes nothing.
TEST_F(SensorsCsvTest, AReplaceThatCannotGoThroughDeletesNothing) {
    std::string own = kTavrinHeader;
    for (char c = '1'; c <= '3'; ++c) {
        own += std::string(";00000000000000a") + c + ";th-tavrin;old;" + Key(c) + ";10\n";
    }
    ASSERT_EQ(Euis(importCsv("?profileType=tavrin&mode=add", own)).size(), 3u);
    ASSERT_EQ(Euis(importCsv("?profileType=thirdParty&mode=add", std::string(kThirdHeader) +
                                                                     ";00000000000000b1;th-third;;" +
                                                                     Key('4') + ";0102030405060708\n"))
                  .size(),
              1u);
    const auto file = [](const std::vector<std::string>& euis) {
        std::string text = kTavrinHeader;
        for (const auto& eui : euis) {
            text += ";" + eui + ";th-tavrin;new;" + Key('9') + ";20\n";
        }
        return text;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string file;
        int status;
        json error;
    };
    const Case kCases[] = {
        {"a DevEUI of the other brand",
         [] {},
         file({"00000000000000a1", "00000000000000b1"}),
         400,
         {{"code", 3},
          {"source", "CSV content"},
          {"message",
           "These DevEUIs belong to sensors of the other brand: 00000000000000b1. The current sensors are "
           "kept."}}},
        {"ChirpStack does not list the devices",
         [this] {
             standIn->injectStatus("/api.DeviceService/List", grpc::StatusCode::UNAVAILABLE, "down", 1);
         },
         file({"00000000000000a1"}),
         503,
         {{"code", 503},
          {"message",
           "Failed to read the current sensors: they are kept, none is imported (ChirpStack is unreachable: "
           "the gateway tries again until it answers)"}}},
        // 3 of the brand, 1 of the other and 494 more: 495 stay, and 6 more do not fit.
        {"the limit with the other sensors",
         [this] { standIn->addDevices(applicationId_, thirdId_, 494, 0x7000000000000000ULL); },
         file({"00000000000000c1", "00000000000000c2", "00000000000000c3", "00000000000000c4",
               "00000000000000c5", "00000000000000c6"}),
         400,
         {{"code", 6},
          {"source", "max_limit_sensors"},
          {"message",
           "The file's sensors and the other sensors of the application exceed the limit of 500 sensors. The "
           "current sensors are kept."}}},
        // The copy of the sensors to replace cannot be written: a folder stands where its temporary file
        // goes.
        {"the backup cannot be written",
         [this] {
             standIn->clearInjections();
             ASSERT_EQ(importCsv("?profileType=thirdParty&mode=replace", std::string(kThirdHeader) +
                                                                             ";00000000000000b1;th-third;;" +
                                                                             Key('4') + ";0102030405060708\n")
                           .status,
                       200);
             standIn->clearJournal();
             fs::create_directories(foundation::constants::BridgeDbFolder() +
                                    "/sensors-replace-backup.json.tmp");
         },
         file({"00000000000000a1"}),
         500,
         {{"code", 500},
          {"message", "Failed to keep a copy of the current sensors: they are kept, none is imported"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        standIn->clearJournal();
        c.arrange();
        const auto reply = importCsv("?profileType=tavrin&mode=replace", c.file);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false), c.error) << reply.body;
        EXPECT_EQ(standIn->callCount(kDelete), 0u);
        EXPECT_EQ(standIn->callCount(kCreate), 0u);
        EXPECT_EQ(BridgeRows(), (Lines{"00000000000000a1|1|0", "00000000000000a2|1|1", "00000000000000a3|1|2",
                                       "00000000000000b1|0|0"}));
    }
}

// A replace keeps what it deletes until the replacement is created: a sensor whose creation fails is put
// back as it was (device, keys, session, register values, no new configuration downlink), and the answer
// lists the sensors created, the one that failed named in the log.
TEST_F(SensorsCsvTest, AReplacedSensorWhoseCreationFailsIsPutBack) {
    std::string old = kTavrinHeader;
    for (char c = '1'; c <= '3'; ++c) {
        old += std::string(";00000000000000a") + c + ";th-tavrin;old a" + c + ";" + Key(c) + ";1" + c + "\n";
    }
    ASSERT_EQ(Euis(importCsv("?profileType=tavrin&mode=add", old)).size(), 3u);
    // a3 has joined and has been heard: a session in ChirpStack, a reading in the store.
    const api::DeviceActivation session = Session("00000000000000a3");
    standIn->setDeviceActivation(session);
    setReading("00000000000000a3", "temperature", 21);
    setHeard("00000000000000a3");
    const std::string before = sensorState("00000000000000a3");
    standIn->clearJournal();

    // The 3rd of 5 creations fails, once: a3 cannot be made from the file.
    const std::string file = std::string(kTavrinHeader) + ";00000000000000a1;th-tavrin;new a1;" + Key('5') +
                             ";21\n" + ";00000000000000b2;th-tavrin;new b2;" + Key('6') + ";22\n" +
                             ";00000000000000a3;th-tavrin;new a3;" + Key('7') + ";23\n" +
                             ";00000000000000b4;th-tavrin;new b4;" + Key('8') + ";24\n" +
                             ";00000000000000b5;th-tavrin;new b5;" + Key('9') + ";25\n";
    standIn->injectStatusFor(kCreate, "00000000000000a3", grpc::StatusCode::INTERNAL, "refused", 1);
    const auto reply = importCsv("?profileType=tavrin&mode=replace", file);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(Euis(reply),
              (Lines{"00000000000000a1", "00000000000000b2", "00000000000000b4", "00000000000000b5"}));
    EXPECT_EQ(NotImported(reply),
              Lines{"4|00000000000000a3|the sensor could not be created (the log says why)"});
    EXPECT_TRUE(logged("[WARN] [sensors] Sensors not imported: 00000000000000a3")) << log();
    EXPECT_TRUE(logged("Sensor 00000000000000a3 is put back as it was before the import.")) << log();

    // The file's sensors that were created, and a3 as it was (its old index is b4's now); a2, which the
    // file does not name, is replaced away.
    auto euis = standInEuis();
    std::sort(euis.begin(), euis.end());
    EXPECT_EQ(euis, (Lines{"00000000000000a1", "00000000000000a3", "00000000000000b2", "00000000000000b4",
                           "00000000000000b5"}));
    EXPECT_EQ(BridgeRows(), (Lines{"00000000000000a1|1|0", "00000000000000a3|1|4", "00000000000000b2|1|1",
                                   "00000000000000b4|1|2", "00000000000000b5|1|3"}));
    // Its first configuration downlink, still waiting, queued again; no new one.
    expectPutBackWhole("00000000000000a3", before);
    EXPECT_EQ(standIn->queue("00000000000000a3").size(), 1u);
    EXPECT_EQ(enqueuedFor("00000000000000a3"), 1u);
    EXPECT_EQ(Reading("00000000000000a3", "temperature"), "21.0");
    EXPECT_EQ(Reading("00000000000000a3", "tx_period", true), "13.0");
    EXPECT_EQ(Heard("00000000000000a3"), "-91|7|1797000000");
    const auto exported = exportCsv("?profileType=tavrin");
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_NE(exported.body.find("5;00000000000000a3;th-tavrin;old a3;" + Key('3') + ";13.000000\n"),
              std::string::npos)
        << exported.body;
    EXPECT_NE(exported.body.find("1;00000000000000a1;th-tavrin;new a1;" + Key('5') + ";21.000000\n"),
              std::string::npos)
        << exported.body;
    expectNoAppKeyInLog({Key('5'), Key('6'), Key('7'), Key('8'), Key('9')});
}

// A sensor put back gets again the downlinks that waited in its queue (the same payload, port and
// confirmed flag), and its registers name their new ids; one that ChirpStack refuses is named in a WARN.
TEST_F(SensorsCsvTest, APutBackSensorGetsItsQueuedDownlinksAgain) {
    const std::string eui = "00000000000000a1";
    ASSERT_EQ(Euis(importCsv("?profileType=tavrin&mode=add",
                             std::string(kTavrinHeader) + ";" + eui + ";th-tavrin;old;" + Key('1') + ";11\n"))
                  .size(),
              1u);
    api::DeviceQueueItem item;
    item.set_dev_eui(eui);
    item.set_f_port(9);
    item.set_confirmed(true);
    item.set_data("\x01\x02\x03");
    standIn->addQueueItem(item);
    const std::string txPeriodDownlink =
        "SELECT latest_downlink_uuid FROM regs WHERE dev_eui = '" + eui + "' AND codec_key = 'tx_period'";
    const auto queued = standIn->queue(eui);
    ASSERT_EQ(queued.size(), 2u);
    ASSERT_EQ(Sql(txPeriodDownlink), queued[0].id());  // its first configuration downlink
    const std::string before = sensorState(eui);
    const std::string file = std::string(kTavrinHeader) + ";" + eui + ";th-tavrin;new;" + Key('5') + ";21\n";

    // The file's a1 cannot be made: the old one is put back.
    standIn->injectStatusFor(kCreate, eui, grpc::StatusCode::INTERNAL, "refused", 1);
    const auto reply = importCsv("?profileType=tavrin&mode=replace", file);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(Euis(reply), Lines{});
    EXPECT_EQ(NotImported(reply), Lines{"2|" + eui + "|the sensor could not be created (the log says why)"});
    expectPutBackWhole(eui, before);
    const auto again = standIn->queue(eui);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[0].id(), queued[0].id());
    EXPECT_EQ(Sql(txPeriodDownlink), again[0].id());

    // Once more, ChirpStack refusing to queue the configuration downlink again.
    standIn->injectStatusFor(kCreate, eui, grpc::StatusCode::INTERNAL, "refused", 1);
    standIn->injectStatusFor(kEnqueue, eui, grpc::StatusCode::INTERNAL, "refused", 1);
    EXPECT_EQ(importCsv("?profileType=tavrin&mode=replace", file).status, 500);
    EXPECT_TRUE(
        logged("Device " + eui + " is given back without its queued downlink " + again[0].id() + " (port 1)"))
        << log();
    const auto left = standIn->queue(eui);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].f_port(), 9u);
    EXPECT_TRUE(left[0].confirmed());
    EXPECT_EQ(left[0].data(), "\x01\x02\x03");
}

// A replace checks the room on the data partition before the first deletion: for its backup and for
// what the register store's write-ahead log and file may grow by. Without that room nothing is deleted
// and the answer says why; with it the replace goes through. The data folder is a tmpfs of the store's
// size plus the free room of each case.
TEST_F(SensorsCsvTest, AReplaceWithoutRoomForItsWritesDeletesNothing) {
    const auto file = [](char key) {
        std::string text = kTavrinHeader;
        for (char c = '1'; c <= '5'; ++c) {
            text += std::string(";00000000000000a") + c + ";th-tavrin;;" + Key(key) + ";1" + c + "\n";
        }
        return text;
    };
    ASSERT_EQ(Euis(importCsv("?profileType=tavrin&mode=add", file('1'))).size(), 5u);
    const Lines rows = BridgeRows();
    const std::string folder = foundation::constants::BridgeDbFolder();
    if (!moveDataOntoTmpfs()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (not root)";
    }
    struct Case {
        const char* name;
        std::uint64_t freeBytes;
        int status;
    };
    const Case kCases[] = {{"1 MiB free", 1024 * 1024, 500},
                           {"256 KiB free", 256 * 1024, 500},
                           {"64 MiB free", 64 * 1024 * 1024, 200}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        struct statvfs partition {};
        ASSERT_EQ(::statvfs(folder.c_str(), &partition), 0);
        const std::uint64_t used = (partition.f_blocks - partition.f_bfree) * partition.f_frsize;
        ASSERT_EQ(Shell("mount -o remount,size=" + std::to_string((used + c.freeBytes) / 1024) + "k " +
                        Quote(folder) + " && echo resized"),
                  "resized\n");
        startServer();
        auth_ = {"Authorization: Bearer " + login()};
        standIn->clearJournal();
        const auto reply = importCsv("?profileType=tavrin&mode=replace", file('2'));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 500) {
            EXPECT_EQ(
                json::parse(reply.body, nullptr, false)
                    .value("message", "")
                    .rfind("Failed to erase the current sensors, none is imported: the data partition has "
                           "not room enough for the replace (",
                           0),
                0u)
                << reply.body;
            EXPECT_EQ(standIn->callCount(kDelete), 0u);
            EXPECT_EQ(BridgeRows(), rows);
            EXPECT_EQ(standIn->deviceKeys("00000000000000a1")->nwk_key(), std::string(32, '1'));
        } else {
            EXPECT_EQ(Euis(reply).size(), 5u);
            EXPECT_EQ(standIn->deviceKeys("00000000000000a1")->nwk_key(), std::string(32, '2'));
        }
        EXPECT_FALSE(fs::exists(folder + "/sensors-replace-backup.json"));
        stopServer();
    }
}

// Where a replace is cut short: the program is killed (SIGKILL) while ChirpStack holds the answer to
// the given call of a method, counted from 1 (among the calls naming the DevEUI object, when given).
struct CrashPoint {
    const char* name;
    const char* method;
    std::size_t call;
    Lines putBack;                     // the old sensors that the next start gives back whole
    Lines mended = {};                 // the old sensors that it gives back their keys
    const char* refusedFor = nullptr;  // the held call is refused for this DevEUI: it did nothing
    const char* object = nullptr;
    std::size_t fileRemoved = 0;  // the sensors of the file, whole or half made, that it removes
};

// The DevEUI a ChirpStack request names, in itself or in its message part.
std::string DevEuiOf(const google::protobuf::Message& message) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        if (field->name() == "dev_eui" && field->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
            return reflection->GetString(message, field);
        }
        if (field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE && !field->is_repeated() &&
            reflection->HasField(message, field)) {
            if (auto inner = DevEuiOf(reflection->GetMessage(message, field)); !inner.empty()) {
                return inner;
            }
        }
    }
    return {};
}

// Two joined and heard sensors of the maker, a1 and a2, each with two downlinks waiting in its queue,
// and a replace of them by a file (a1 again and two new sensors) cut short by SIGKILL.
class SensorsCsvKillTest : public SensorsCsvTest {
protected:
    static constexpr const char* kA1 = "00000000000000a1";
    static constexpr const char* kA2 = "00000000000000a2";

    void addHeardSensors() {
        std::string old = kTavrinHeader;
        for (char c = '1'; c <= '2'; ++c) {
            old +=
                std::string(";00000000000000a") + c + ";th-tavrin;old a" + c + ";" + Key(c) + ";1" + c + "\n";
        }
        ASSERT_EQ(Euis(importCsv("?profileType=tavrin&mode=add", old)).size(), 2u);
        for (const std::string eui : {kA1, kA2}) {
            standIn->setDeviceActivation(Session(eui));
            setReading(eui, "temperature", eui == kA1 ? 21 : 22);
            setHeard(eui);
            // Beside its first configuration downlink, one the operator queued by hand.
            api::DeviceQueueItem item;
            item.set_dev_eui(eui);
            item.set_f_port(9);
            item.set_confirmed(true);
            item.set_data(std::string("\x01\x02") + eui.back());
            standIn->addQueueItem(item);
            ASSERT_EQ(standIn->queue(eui).size(), 2u);
            before_[eui] = sensorState(eui);
        }
        rowsBefore_ = BridgeRows();
    }
    // The program is killed while ChirpStack holds its answer to the given call of the method, counted
    // from 1.
    // The file, unless given, makes a1 anew (other keys) with two new sensors.
    void killDuringReplace(const char* method, std::size_t call, const char* object = nullptr,
                           const char* refusedFor = nullptr,
                           const std::optional<std::string>& given = std::nullopt) {
        const std::string file = given ? *given
                                       : std::string(kTavrinHeader) + ";00000000000000a1;th-tavrin;new a1;" +
                                             Key('5') + ";31\n" + ";00000000000000b2;th-tavrin;new b2;" +
                                             Key('6') + ";32\n" + ";00000000000000b3;th-tavrin;new b3;" +
                                             Key('7') + ";33\n";
        // Shared with the hook: the thread it holds wakes after this function may have returned.
        struct Hold {
            std::mutex mutex;
            std::condition_variable changed;
            std::size_t served = 0;
            bool held = false;
            bool released = false;
        };
        const auto hold = std::make_shared<Hold>();
        if (refusedFor != nullptr) {
            standIn->injectStatusFor(method, refusedFor, grpc::StatusCode::UNAVAILABLE, "down", 1);
        }
        standIn->onServed(method, [hold, object, call](const qim::testing::StandInCall& served_call) {
            std::unique_lock lock(hold->mutex);
            if (object != nullptr &&
                (served_call.request == nullptr || DevEuiOf(*served_call.request) != object)) {
                return;
            }
            if (++hold->served != call) return;
            hold->held = true;
            hold->changed.notify_all();
            hold->changed.wait_for(lock, std::chrono::seconds(120), [&] { return hold->released; });
        });
        HttpReply reply;
        std::thread importing([&] { reply = importCsv("?profileType=tavrin&mode=replace", file); });
        bool reached = false;
        {
            std::unique_lock lock(hold->mutex);
            reached = hold->changed.wait_for(lock, std::chrono::seconds(120), [&] { return hold->held; });
        }
        server->signal(SIGKILL);
        server->exitCode(std::chrono::seconds(30));
        {
            const std::lock_guard lock(hold->mutex);
            hold->released = true;
        }
        hold->changed.notify_all();
        importing.join();
        standIn->clearInjections();
        standIn->clearJournal();
        ASSERT_TRUE(reached);
        EXPECT_EQ(reply.status, -1) << reply.body;
        EXPECT_TRUE(fs::exists(kBackup()));
    }

    void restart(bool waitForSensors = true) {
        startServer(waitForSensors);
        auth_ = {"Authorization: Bearer " + login()};
    }

    // Both old sensors as they were before the replace, and none of its file: in ChirpStack, in the store
    // (with their indexes) and through the routes that read them whole.
    void expectUndoneWhole() const {
        auto euis = standInEuis();
        std::sort(euis.begin(), euis.end());
        EXPECT_EQ(euis, (Lines{kA1, kA2}));
        EXPECT_EQ(BridgeRows(), rowsBefore_);
        expectOldWhole(kA1);
        expectOldWhole(kA2);
        for (const std::string eui : {kA1, kA2}) {
            EXPECT_EQ(http("GET", "/api/v1/sensors/" + eui, auth_).status, 200) << eui;
        }
        const auto exported = exportCsv("?profileType=tavrin");
        EXPECT_EQ(exported.status, 200) << exported.body;
    }

    // An old sensor as it was before the replace, whole.
    void expectOldWhole(const std::string& eui) const {
        expectPutBackWhole(eui, before_.at(eui));
        EXPECT_EQ(Heard(eui), "-91|7|1797000000");
    }

    static std::string kBackup() {
        return foundation::constants::BridgeDbFolder() + "/sensors-replace-backup.json";
    }

    std::map<std::string, std::string> before_;
    Lines rowsBefore_;
};

class SensorsCsvCrashTest : public SensorsCsvKillTest, public ::testing::WithParamInterface<CrashPoint> {};

// A crash or a power cut in a replace undoes it whole at the next start: every old sensor as it was
// (device, keys, session, queued downlinks, registers, index and radio statistics), none of the file's,
// one INFO line per sensor put back and one WARN line for the whole.
TEST_P(SensorsCsvCrashTest, AReplaceKilledAtAnyStepIsUndoneWhole) {
    const CrashPoint& point = GetParam();
    addHeardSensors();
    killDuringReplace(point.method, point.call, point.object, point.refusedFor);
    restart();
    EXPECT_TRUE(
        logged("[WARN] [sensors] A sensors replace import was interrupted and is undone: the 2 sensors it "
               "replaced are as they were"))
        << log();
    expectUndoneWhole();
    for (const auto& eui : point.putBack) {
        EXPECT_TRUE(logged("[INFO] [sensors] Sensor " + eui + " is put back as it was before the import."))
            << eui;
    }
    EXPECT_EQ(countLogged("is put back as it was before the import."), point.putBack.size()) << log();
    for (const auto& eui : point.mended) {
        EXPECT_TRUE(
            logged("[INFO] [sensors] Sensor " + eui + " is given back its keys as before the import."))
            << eui;
    }
    EXPECT_EQ(countLogged("is given back its"), point.mended.size()) << log();
    EXPECT_TRUE(logged(std::to_string(point.putBack.size()) + " put back, " +
                       std::to_string(point.mended.size()) + " mended, " +
                       std::to_string(2 - point.putBack.size() - point.mended.size()) + " unchanged), " +
                       std::to_string(point.fileRemoved) + " sensors of its file are removed."))
        << log();
    expectNoAppKeyInLog({Key('1'), Key('2'), Key('5'), Key('6'), Key('7')});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SensorsCsvCrashTest,
    ::testing::Values(CrashPoint{.name = "BeforeTheFirstDeletion",
                                 .method = kDeleteKeys,
                                 .call = 1,
                                 .putBack = {},
                                 .refusedFor = "00000000000000a1"},
                      // The keys deleted, the device not yet: it is given back its keys.
                      CrashPoint{.name = "BetweenTheFirstKeysAndDevice",
                                 .method = kDeleteKeys,
                                 .call = 1,
                                 .putBack = {},
                                 .mended = {"00000000000000a1"}},
                      CrashPoint{"AfterTheFirstDeletion", kDelete, 1, {"00000000000000a1"}},
                      CrashPoint{.name = "BetweenTheDeletions",
                                 .method = kDeleteKeys,
                                 .call = 2,
                                 .putBack = {"00000000000000a1"},
                                 .refusedFor = "00000000000000a2"},
                      CrashPoint{.name = "BetweenTheLastKeysAndDevice",
                                 .method = kDeleteKeys,
                                 .call = 2,
                                 .putBack = {"00000000000000a1"},
                                 .mended = {"00000000000000a2"}},
                      CrashPoint{
                          "AfterTheLastDeletion", kDelete, 2, {"00000000000000a1", "00000000000000a2"}},
                      CrashPoint{.name = "AtTheFirstCreation",
                                 .method = kCreate,
                                 .call = 1,
                                 .putBack = {"00000000000000a1", "00000000000000a2"},
                                 .fileRemoved = 1},
                      CrashPoint{.name = "BetweenACreatedDeviceAndItsKeys",
                                 .method = kCreateKeys,
                                 .call = 2,
                                 .putBack = {"00000000000000a1", "00000000000000a2"},
                                 .fileRemoved = 2},
                      CrashPoint{.name = "AtTheLastCreation",
                                 .method = kCreate,
                                 .call = 3,
                                 .putBack = {"00000000000000a1", "00000000000000a2"},
                                 .fileRemoved = 3},
                      CrashPoint{.name = "AtTheLastCreationsDownlink",
                                 .method = kEnqueue,
                                 .call = 3,
                                 .putBack = {"00000000000000a1", "00000000000000a2"},
                                 .fileRemoved = 3},
                      CrashPoint{.name = "AfterTheLastCreation",
                                 .method = kGetKeys,
                                 .call = 1,
                                 .putBack = {"00000000000000a1", "00000000000000a2"},
                                 .object = "00000000000000b3",
                                 .fileRemoved = 3}),
    [](const ::testing::TestParamInfo<CrashPoint>& step) { return std::string(step.param.name); });

// A start that cannot give back a sensor of an interrupted replace (ChirpStack does not answer for it)
// keeps it in the backup and tries again in the background; the sensor routes answer 503, saying why,
// until it is back.
TEST_F(SensorsCsvKillTest, ASensorTheStartCouldNotGiveBackComesBackInTheBackground) {
    addHeardSensors();
    killDuringReplace(kDelete, 2);
    standIn->injectStatusFor("/api.DeviceService/Get", kA2, grpc::StatusCode::UNAVAILABLE, "starting");
    restart(false);
    EXPECT_TRUE(logged("[INFO] [sensors] Sensor 00000000000000a1 is put back")) << log();
    EXPECT_TRUE(logged("Sensor 00000000000000a2 cannot be checked")) << log();
    EXPECT_TRUE(fs::exists(kBackup()));
    EXPECT_FALSE(standIn->deviceKeys(kA2));
    EXPECT_EQ(chirpStackStatus(), "recovering");
    for (const auto& [method, path] : {std::pair{"GET", "/api/v1/sensors"},
                                       {"GET", "/api/v1/sensors-profiles"},
                                       {"PUT", "/api/v1/sensors/00000000000000a1"}}) {
        const auto reply =
            http(method, path, auth_,
                 std::string(method) == "PUT" ? std::optional(sensorBody(kA1, "edited", '1')) : std::nullopt);
        EXPECT_EQ(reply.status, 503) << path;
        EXPECT_EQ(reply.header("retry-after"), "5") << path;
        EXPECT_EQ(Message(reply).rfind("An interrupted sensors import is being recovered", 0), 0u)
            << reply.body;
    }
    const auto import = importCsv("?profileType=tavrin&mode=add", std::string(kTavrinHeader));
    EXPECT_EQ(import.status, 503) << import.body;

    standIn->clearInjections();
    ASSERT_TRUE(waitForChirpStack("ready")) << log();
    expectOldWhole(kA1);
    expectOldWhole(kA2);
    EXPECT_EQ(BridgeRows(), rowsBefore_);
}

// A replace killed at a step, and a start after it where ChirpStack fails a call for one sensor.
struct RestartFailure {
    const char* name;
    const char* killMethod;
    std::size_t killCall;
    const char* failing;  // the method that fails at the first start after the kill
    const char* object;   // for this DevEUI
    int times;            // how often (-1: for the whole first start)
    Lines pending;        // what that start leaves in the backup (none: it undoes the replace whole); it
                          // fails then until the test has seen the backup
};

class SensorsCsvRestartTest : public SensorsCsvKillTest,
                              public ::testing::WithParamInterface<RestartFailure> {};

// The start checks each sensor of the backup against its copy and each sensor of the file it removes;
// what it cannot check or do stays named in the backup and in its WARN line, and a later try in the
// background finishes the undo. Either way the old sensors end as they were: keys, sessions, indexes, queued
// downlinks.
TEST_P(SensorsCsvRestartTest, AStartThatFailsACallLeavesNothingHalfUndone) {
    const RestartFailure& c = GetParam();
    addHeardSensors();
    killDuringReplace(c.killMethod, c.killCall);
    // What the first try leaves pending stays so until the test has looked at it.
    standIn->injectStatusFor(c.failing, c.object, grpc::StatusCode::UNAVAILABLE, "starting",
                             c.pending.empty() ? c.times : -1);
    restart(c.pending.empty());
    if (c.pending.empty()) {
        EXPECT_TRUE(
            logged("[WARN] [sensors] A sensors replace import was interrupted and is undone: the 2 "
                   "sensors it replaced are as they were"))
            << log();
        standIn->clearInjections();
        expectUndoneWhole();
        return;
    }
    EXPECT_TRUE(logged("A sensors replace import was interrupted and is undone in part")) << log();
    ASSERT_TRUE(logged("still pending in the backup")) << log();
    const std::string text = log();
    const std::string pendingPart = text.substr(text.find("still pending in the backup"));
    for (const auto& eui : c.pending) {
        EXPECT_NE(pendingPart.find(eui), std::string::npos) << eui << "\n" << pendingPart;
    }
    EXPECT_TRUE(fs::exists(kBackup()));
    std::ifstream in(kBackup());
    const json backup = json::parse(in, nullptr, false);
    std::size_t named =
        backup.value("fileDevEuis", json::array()).size() + backup.value("sensors", json::array()).size();
    EXPECT_EQ(named, c.pending.size()) << backup.dump();
    // What is pending is tried again until it is done, without a restart.
    standIn->clearInjections();
    EXPECT_TRUE(logged("[WARN] [sensors] A sensors replace import was interrupted and is undone: the"))
        << log();
    ASSERT_TRUE(waitForChirpStack("ready")) << log();
    expectUndoneWhole();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SensorsCsvRestartTest,
    ::testing::Values(
        // The check of a sensor of the file fails: it is removed all the same.
        RestartFailure{"AFileSensorsLookUp", kCreate, 3, kGet, "00000000000000b2", 1, {}},
        RestartFailure{
            "TheLookUpOfTheFilesVersionOfAnOldSensor", kCreate, 3, kGet, "00000000000000a1", 1, {}},
        // ChirpStack removes a device's keys with it.
        RestartFailure{"TheKeysDeletionOfAFileSensor", kCreate, 3, kDeleteKeys, "00000000000000b2", -1, {}},
        // b2 stays, with a2's index: a2 waits for it rather than come back elsewhere.
        RestartFailure{"TheDeletionOfAFileSensor",
                       kCreate,
                       3,
                       kDelete,
                       "00000000000000b2",
                       -1,
                       {"00000000000000a2", "00000000000000b2"}},
        RestartFailure{
            "TheLookUpOfAnOldSensor", kDelete, 2, kGet, "00000000000000a2", 1, {"00000000000000a2"}},
        RestartFailure{"TheKeysOfAnOldSensorLeftWithout",
                       kDeleteKeys,
                       1,
                       kGetKeys,
                       "00000000000000a1",
                       1,
                       {"00000000000000a1"}}),
    [](const ::testing::TestParamInfo<RestartFailure>& failure) { return std::string(failure.param.name); });

// A start while ChirpStack refuses connections, then takes them and answers nothing, then answers, with
// a replace left pending by a kill: the port listens at once, the sensor and profile routes answer 503
// with the reason, and once ChirpStack is back the replace is undone in the background and they answer
// again, every old sensor as it was.
TEST_F(SensorsCsvKillTest, AStartWithoutChirpStackServesOnceItIsBack) {
    addHeardSensors();
    killDuringReplace(kDelete, 1);
    // A call that gets no answer gives up soon.
    setConf("chirpstack.grpc.timeout-ms", 2000);
    standIn->stop();
    restart(false);
    ASSERT_TRUE(waitForChirpStack("unreachable")) << log();
    for (const char* path :
         {"/api/v1/sensors", "/api/v1/sensors-profiles", "/api/v1/sensors/00000000000000a2",
          "/api/v1/sensors/export/csv?profileType=tavrin"}) {
        const auto reply = http("GET", path, auth_);
        EXPECT_EQ(reply.status, 503) << path;
        EXPECT_EQ(reply.header("retry-after"), "5") << path;
        EXPECT_EQ(Message(reply).rfind("ChirpStack is unreachable", 0), 0u) << reply.body;
    }
    // It takes connections and answers nothing.
    const char* kTenants = "/api.TenantService/List";
    standIn->injectDelay(kTenants, std::chrono::minutes(10));
    ASSERT_TRUE(standIn->start());
    ASSERT_TRUE(qim::testing::waitFor([&] { return standIn->callCount(kTenants) > 0; }, kBulkBound));
    EXPECT_EQ(http("HEAD", "/api/v1/ping").status, 200);
    EXPECT_EQ(http("GET", "/api/v1/sensors", auth_).status, 503);
    EXPECT_TRUE(fs::exists(kBackup()));

    standIn->clearInjections();
    ASSERT_TRUE(waitForChirpStack("ready")) << log();
    EXPECT_EQ(http("GET", "/api/v1/sensors", auth_).status, 200);
    EXPECT_TRUE(
        logged("A sensors replace import was interrupted and is undone: the 2 sensors it replaced "
               "are as they were"))
        << log();
    expectUndoneWhole();
}

// A token ChirpStack refuses is named in the answers and in global-info, until it takes it.
TEST_F(SensorsCsvTest, AStartWithARefusedTokenSaysSo) {
    ASSERT_EQ(stopServer(), 0);
    standIn->setToken("another-token");
    startServer(false);
    auth_ = {"Authorization: Bearer " + login()};
    ASSERT_TRUE(waitForChirpStack("tokenRefused")) << log();
    const auto reply = http("GET", "/api/v1/sensors-profiles", auth_);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(Message(reply).rfind("ChirpStack refuses the gateway's API token", 0), 0u) << reply.body;
    standIn->setToken(kChirpToken);
    ASSERT_TRUE(waitForChirpStack("ready")) << log();
    EXPECT_EQ(http("GET", "/api/v1/sensors-profiles", auth_).status, 200);
}

// One order of writes: a sensor's own creation, update or deletion is refused (409) while a replace runs,
// and a replace that comes while one runs waits for it; the sensors end as one after the other left them.
TEST_F(SensorsCsvKillTest, SingleSensorWritesAndAReplaceTakeTurns) {
    addHeardSensors();
    const std::string file = std::string(kTavrinHeader) + ";00000000000000a1;th-tavrin;new a1;" + Key('5') +
                             ";31\n" + ";00000000000000b2;th-tavrin;new b2;" + Key('6') + ";32\n";
    {
        // The replace holds at its first deletion.
        HeldCall held(*standIn, kDelete, 1);
        HttpReply replaced;
        std::thread importing([&] { replaced = importCsv("?profileType=tavrin&mode=replace", file); });
        ASSERT_TRUE(held.reached());
        struct Write {
            const char* method;
            std::string path;
            std::optional<std::string> body;
        };
        // The profiles' writes too: a profile deleted now would leave the replace's kept sensors without.
        const std::string profile = "/api/v1/sensors-profiles/" + defaultProfileId();
        const Write writes[] = {{"PUT", std::string("/api/v1/sensors/") + kA2, sensorBody(kA2, "moved", '2')},
                                {"POST", "/api/v1/sensors", sensorBody("00000000000000c1", "new", '8')},
                                {"DELETE", std::string("/api/v1/sensors/") + kA2, std::nullopt},
                                {"POST", "/api/v1/sensors-profiles", std::string("{}")},
                                {"PUT", profile, std::string("{}")},
                                {"DELETE", profile, std::nullopt},
                                {"DELETE", "/api/v1/sensors-profiles/" + thirdId_, std::nullopt},
                                {"POST", "/api/v1/sensors-profiles/import/zip", std::string("PK")}};
        for (const auto& write : writes) {
            const auto reply = http(write.method, write.path, auth_, write.body);
            EXPECT_EQ(reply.status, 409) << write.method << " " << reply.body;
            EXPECT_EQ(Message(reply).rfind("A sensors replace import runs", 0), 0u) << reply.body;
        }
        EXPECT_EQ(http("GET", "/api/v1/sensors", auth_).status, 200);
        EXPECT_EQ(http("GET", profile, auth_).status, 200);
        held.release();
        importing.join();
        EXPECT_EQ(replaced.status, 200) << replaced.body;
    }
    EXPECT_TRUE(standIn->deviceProfile(thirdId_));
    EXPECT_FALSE(defaultProfileId().empty());
    auto euis = standInEuis();
    std::sort(euis.begin(), euis.end());
    EXPECT_EQ(euis, (Lines{kA1, "00000000000000b2"}));
    EXPECT_EQ(standIn->device("00000000000000b2")->description(), "");

    // A sensor's update held in ChirpStack: a replace that comes meanwhile waits until it is answered.
    standIn->clearJournal();
    HeldCall held(*standIn, "/api.DeviceService/Update", 1);
    HttpReply updated;
    std::thread updating([&] {
        updated = http("PUT", "/api/v1/sensors/00000000000000b2", auth_,
                       sensorBody("00000000000000b2", "moved", '6'));
    });
    ASSERT_TRUE(held.reached());
    HttpReply replaced;
    const std::string again =
        std::string(kTavrinHeader) + ";00000000000000b2;th-tavrin;from the file;" + Key('7') + ";32\n";
    std::thread importing([&] { replaced = importCsv("?profileType=tavrin&mode=replace", again); });
    // Once a second import is refused, the replace has begun: it waits for the update.
    ASSERT_TRUE(qim::testing::waitFor(
        [&] {
            if (importCsv("?profileType=tavrin&mode=add", kTavrinHeader).status == 409) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        },
        kBulkBound));
    EXPECT_EQ(standIn->callCount(kDelete), 0u);
    held.release();
    updating.join();
    importing.join();
    EXPECT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(replaced.status, 200) << replaced.body;
    // The replace came last: its file's sensor is what stays, and its backup kept the update.
    EXPECT_EQ(standInEuis(), Lines{"00000000000000b2"});
    EXPECT_EQ(json::parse(http("GET", "/api/v1/sensors/00000000000000b2", auth_).body, nullptr, false)
                  .value("location", ""),
              "from the file");
    const auto journal = standIn->journal();
    const auto firstDelete =
        std::find_if(journal.begin(), journal.end(), [](const auto& call) { return call.method == kDelete; });
    const auto update = std::find_if(journal.begin(), journal.end(), [](const auto& call) {
        return call.method == "/api.DeviceService/Update";
    });
    EXPECT_LT(update - journal.begin(), firstDelete - journal.begin());
}

// A replace with the appliance's own export changes nothing that nobody asked to change, for both brands:
// each sensor keeps its session, JoinEUI, index, register values, radio statistics, queued downlinks and
// what ChirpStack knows of it, no call changing it. A line that changes a sensor's location and
// configuration value changes those alone; a line with other keys makes the sensor anew, without the old
// session.
TEST_F(SensorsCsvKillTest, AReplaceKeepsWhatItsLinesDoNotChange) {
    addHeardSensors();
    const std::string kB1 = "00000000000000b1";
    const std::string kB2 = "00000000000000b2";
    ASSERT_EQ(
        Euis(importCsv("?profileType=thirdParty&mode=add",
                       std::string(kThirdHeader) + ";" + kB1 + ";th-third;roof;" + Key('3') +
                           ";1112131415161718\n;" + kB2 + ";th-third;;" + Key('4') + ";2122232425262728\n"))
            .size(),
        2u);
    // a1 has joined with a JoinEUI of its own; every sensor is heard in ChirpStack and in the store.
    standIn->joinDevice(kA1, "0102030405060708", "01a1a1a1");
    standIn->setDeviceActivation(Session(kA1));
    for (const std::string& eui : {kB1, kB2}) {
        standIn->setDeviceActivation(Session(eui));
        setReading(eui, "temperature", 23);
        setHeard(eui);
        api::DeviceQueueItem item;
        item.set_dev_eui(eui);
        item.set_f_port(7);
        item.set_data("\x05");
        standIn->addQueueItem(item);
    }
    const Lines all = {kA1, kA2, kB1, kB2};
    for (const auto& eui : all) {
        standIn->touchDevice(eui);
    }
    // With what the Modbus and BACnet servers serve of it: its registers' addresses, objects and values.
    const auto stateOf = [&](const std::string& eui) {
        const std::string path = "/api/v1/sensors/" + eui;
        return sensorState(eui) + "\n" + http("GET", path, auth_).body + "\n" +
               http("GET", path + "/modbus/register-values", auth_).body + "\n" +
               http("GET", path + "/bacnet/register-values", auth_).body;
    };
    std::map<std::string, std::string> before;
    for (const auto& eui : all) {
        before[eui] = stateOf(eui);
    }
    const Lines rows = BridgeRows();
    ASSERT_NE(before[kA1].find("\"appEui\":\"0102030405060708\""), std::string::npos) << before[kA1];
    ASSERT_NE(before[kB1].find("\"joined\":true"), std::string::npos) << before[kB1];

    standIn->clearJournal();
    for (const char* brand : {"tavrin", "thirdParty"}) {
        SCOPED_TRACE(brand);
        const auto exported = exportCsv(std::string("?profileType=") + brand);
        ASSERT_EQ(exported.status, 200) << exported.body;
        const auto replaced =
            importCsv(std::string("?profileType=") + brand + "&mode=replace", exported.body);
        ASSERT_EQ(replaced.status, 200) << replaced.body;
        EXPECT_EQ(Euis(replaced).size(), 2u) << replaced.body;
    }
    for (const char* method :
         {kDelete, kDeleteKeys, kCreate, kCreateKeys, kEnqueue, "/api.DeviceService/Update",
          "/api.DeviceService/UpdateKeys", "/api.DeviceService/Activate"}) {
        EXPECT_EQ(standIn->callCount(method), 0u) << method;
    }
    for (const auto& eui : all) {
        EXPECT_EQ(stateOf(eui), before[eui]) << eui;
    }
    EXPECT_EQ(BridgeRows(), rows);
    EXPECT_FALSE(fs::exists(kBackup()));

    // a1 moved and given another period; a2 with other keys.
    standIn->clearJournal();
    const auto changed = importCsv("?profileType=tavrin&mode=replace",
                                   std::string(kTavrinHeader) + "1;" + kA1 + ";th-tavrin;moved;" + Key('1') +
                                       ";41\n2;" + kA2 + ";th-tavrin;old a2;" + Key('9') + ";12\n");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(Euis(changed), (Lines{kA1, kA2}));
    EXPECT_EQ(BridgeRows(), rows);
    const auto a1 = standIn->device(kA1);
    ASSERT_TRUE(a1);
    EXPECT_EQ(a1->tags().at("LOCATION"), "moved");
    EXPECT_EQ(a1->join_eui(), "0102030405060708");
    EXPECT_EQ(standIn->deviceActivation(kA1)->ShortDebugString(), Session(kA1).ShortDebugString());
    EXPECT_EQ(Reading(kA1, "tx_period", true), "41.0");
    EXPECT_EQ(Reading(kA1, "temperature"), "21.0");
    EXPECT_EQ(Heard(kA1), "-91|7|1797000000");
    EXPECT_EQ(enqueuedFor(kA1), 1u);  // the new period's downlink, beside the two that waited
    EXPECT_EQ(standIn->queue(kA1).size(), 3u);
    EXPECT_NE(http("GET", std::string("/api/v1/sensors/") + kA1, auth_).body.find("\"joined\":true"),
              std::string::npos);
    // a2 is made again: the new keys, no session of the old ones; deleted first, then created.
    EXPECT_EQ(standIn->deviceKeys(kA2)->nwk_key(), std::string(32, '9'));
    EXPECT_FALSE(standIn->deviceActivation(kA2));
    const auto journal = standIn->journal();
    const auto deleted = std::find_if(journal.begin(), journal.end(), [](const auto& call) {
        return call.method == kDelete && DevEuiOf(*call.request) == kA2;
    });
    const auto created = std::find_if(journal.begin(), journal.end(), [](const auto& call) {
        return call.method == kCreate && DevEuiOf(*call.request) == kA2;
    });
    ASSERT_NE(deleted, journal.end());
    ASSERT_NE(created, journal.end());
    EXPECT_LT(deleted - journal.begin(), created - journal.begin());
    EXPECT_EQ(standIn->callCount(kDelete), 1u);
    EXPECT_EQ(stateOf(kB1), before[kB1]);
    expectNoAppKeyInLog({Key('1'), Key('2'), Key('3'), Key('4'), Key('9')});
}

// A replace killed while it changes a sensor in place is undone whole as well: the sensor as it was.
TEST_F(SensorsCsvKillTest, AReplaceKilledWhileItKeepsASensorInPlaceIsUndoneWhole) {
    addHeardSensors();
    killDuringReplace("/api.DeviceService/Update", 1, nullptr, nullptr,
                      std::string(kTavrinHeader) + ";" + kA1 + ";th-tavrin;moved;" + Key('1') +
                          ";41\n;00000000000000b2;th-tavrin;new b2;" + Key('6') + ";32\n");
    restart();
    EXPECT_TRUE(
        logged("[WARN] [sensors] A sensors replace import was interrupted and is undone: the 2 sensors it "
               "replaced are as they were"))
        << log();
    expectUndoneWhole();
}

// A replace that can make none of its file's sensors (ChirpStack refuses each creation as invalid) would
// only delete: it is undone whole, every old sensor as it was, and the answer says so with each line's
// reason.
TEST_F(SensorsCsvKillTest, AReplaceThatCanMakeNoneOfItsSensorsIsUndoneWhole) {
    addHeardSensors();
    std::string file = kTavrinHeader;
    for (char c = '1'; c <= '3'; ++c) {
        const std::string eui = std::string("00000000000000b") + c;
        file += ";" + eui + ";th-tavrin;new;" + Key(static_cast<char>(c + 4)) + ";3" + c + "\n";
        standIn->injectStatusFor(kCreate, eui, grpc::StatusCode::INVALID_ARGUMENT, "refused");
    }
    standIn->clearJournal();
    const auto reply = importCsv("?profileType=tavrin&mode=replace", file);
    standIn->clearInjections();
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(
        Message(reply),
        "None of the file's sensors could be created: the replace is undone and the current sensors are "
        "kept as they were. The file's sensor lines are listed under \"notImported\" with the reason");
    EXPECT_EQ(Euis(reply), Lines{});
    const std::string failed = "|the sensor could not be created (the log says why)";
    EXPECT_EQ(NotImported(reply), (Lines{"2|00000000000000b1" + failed, "3|00000000000000b2" + failed,
                                         "4|00000000000000b3" + failed}));
    EXPECT_EQ(standIn->callCount(kCreate), 5u);  // the file's three, refused, and the two put back
    expectUndoneWhole();
}

// An undo leaves where they are the sensors a replace kept in place. Stopped at its first creation
// (ChirpStack away for it once, or the program killed there), the replace is undone: the kept sensor it
// moved gets its location back through the call that moved it, and neither kept sensor is deleted, made
// or activated again. Their creation time, last uplink, session and queue stay, and they are whole in
// ChirpStack and in the store at every call the undo makes.
class SensorsCsvInPlaceUndoTest : public SensorsCsvKillTest, public ::testing::WithParamInterface<bool> {
protected:
    // What ChirpStack says of a sensor beside its device: its creation, last uplink and join.
    std::string chirpStackView(const std::string& eui) const {
        const json body = json::parse(http("GET", "/api/v1/sensors/" + eui, auth_).body, nullptr, false);
        return body.value("createdAt", json()).dump() + "|" + body.value("lastSeenAt", json()).dump() + "|" +
               body.value("joined", json()).dump();
    }
    // Each served call of these methods finds both kept sensors in ChirpStack, with their keys, and in the
    // store: how many did, and the ones that did not.
    struct Samples {
        std::mutex mutex;
        std::size_t taken = 0;
        Lines missing;
    };
    std::shared_ptr<Samples> sampleKept(const std::vector<std::string>& methods) {
        auto samples = std::make_shared<Samples>();
        const std::string db = foundation::constants::BridgeDbFolder() + "/core-gate.db";
        for (const auto& method : methods) {
            standIn->onServed(method, [this, samples, db, method](const qim::testing::StandInCall&) {
                SQLite::Database store(db, SQLite::OPEN_READONLY);
                store.setBusyTimeout(10000);
                for (const std::string eui : {kA1, kA2}) {
                    SQLite::Statement rows(store, "SELECT count(*) FROM devices WHERE dev_eui = ?");
                    rows.bind(1, eui);
                    const bool stored = rows.executeStep() && rows.getColumn(0).getInt() == 1;
                    const bool whole = standIn->device(eui) && standIn->deviceKeys(eui);
                    const std::lock_guard lock(samples->mutex);
                    if (!stored || !whole) {
                        samples->missing.push_back(eui + " at " + method);
                    }
                }
                const std::lock_guard lock(samples->mutex);
                ++samples->taken;
            });
        }
        return samples;
    }
};

TEST_P(SensorsCsvInPlaceUndoTest, AnUndoLeavesTheSensorsKeptInPlaceWhereTheyAre) {
    const bool killed = GetParam();
    addHeardSensors();
    std::map<std::string, std::string> viewed;
    std::map<std::string, Lines> queued;
    for (const std::string eui : {kA1, kA2}) {
        standIn->touchDevice(eui);
        viewed[eui] = chirpStackView(eui);
        for (const auto& item : standIn->queue(eui)) {
            queued[eui].push_back(item.id());
        }
    }
    // a1 moved, a2 as it is: both kept in place; b2, the first sensor to make, is where it stops.
    const std::string file = std::string(kTavrinHeader) + ";" + kA1 + ";th-tavrin;moved;" + Key('1') +
                             ";11\n;00000000000000b2;th-tavrin;;" + Key('6') + ";32\n;" + kA2 +
                             ";th-tavrin;old a2;" + Key('2') + ";12\n;00000000000000b3;th-tavrin;;" +
                             Key('7') + ";33\n";
    const std::vector<std::string> sampled = {kGet,
                                              kGetKeys,
                                              "/api.DeviceService/Update",
                                              kDelete,
                                              kDeleteKeys,
                                              "/api.DeviceService/List",
                                              "/api.DeviceService/GetActivation",
                                              "/api.DeviceService/GetQueue",
                                              kEnqueue};
    std::shared_ptr<Samples> samples;
    if (killed) {
        killDuringReplace(kCreate, 1, nullptr, nullptr, file);
        samples = sampleKept(sampled);
        restart();
        EXPECT_TRUE(logged(
            "[WARN] [sensors] A sensors replace import was interrupted and is undone: the 2 sensors it "
            "replaced are as they were (checked against the backup: 0 put back, 1 mended, 1 unchanged), 1 "
            "sensors of its file are removed."))
            << log();
    } else {
        standIn->clearJournal();
        samples = sampleKept(sampled);
        standIn->injectStatusFor(kCreate, "00000000000000b2", grpc::StatusCode::UNAVAILABLE, "down", 1);
        const auto reply = importCsv("?profileType=tavrin&mode=replace", file);
        EXPECT_EQ(reply.status, 503) << reply.body;
        ASSERT_TRUE(waitForChirpStack("ready")) << log();
        EXPECT_TRUE(logged(
            "[WARN] [sensors] A sensors replace import was interrupted and is undone: the 2 sensors it "
            "replaced are as they were (checked against the backup: 0 put back, 1 mended, 1 unchanged), 0 "
            "sensors of its file are removed."))
            << log();
    }
    EXPECT_TRUE(
        logged("[INFO] [sensors] Sensor 00000000000000a1 is given back its location as before the import."))
        << log();
    for (const auto& call : standIn->journal()) {
        for (const char* method :
             {kDelete, kDeleteKeys, kCreate, kCreateKeys, "/api.DeviceService/Activate"}) {
            if (call.method == method && call.request) {
                const std::string eui = DevEuiOf(*call.request);
                EXPECT_TRUE(eui != kA1 && eui != kA2) << method << " " << eui;
            }
        }
    }
    standIn->clearInjections();
    {
        const std::lock_guard lock(samples->mutex);
        EXPECT_GT(samples->taken, 0u);
        EXPECT_EQ(samples->missing, Lines{});
    }
    for (const std::string eui : {kA1, kA2}) {
        SCOPED_TRACE(eui);
        EXPECT_EQ(chirpStackView(eui), viewed[eui]);
        Lines ids;
        for (const auto& item : standIn->queue(eui)) {
            ids.push_back(item.id());
        }
        EXPECT_EQ(ids, queued[eui]);
    }
    expectUndoneWhole();
}

INSTANTIATE_TEST_SUITE_P(Stops, SensorsCsvInPlaceUndoTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& stop) {
                             return std::string(stop.param ? "KilledAtTheFirstCreation"
                                                           : "RefusedAtTheFirstCreation");
                         });

// ChirpStack refusing every call once the first sensor of a file is made: the import stops at the next
// one and answers 503 with the reason. A replace is undone whole once ChirpStack is back; an "add" keeps
// the sensor it made and names it and those it did not make.
TEST_F(SensorsCsvKillTest, AnImportThatLosesChirpStackHalfWayStopsThere) {
    addHeardSensors();
    const auto goneAfterTheFirstSensor = [this] {
        standIn->onServed(kCreateKeys, [this](const qim::testing::StandInCall&) {
            for (const char* service :
                 {"DeviceService", "DeviceProfileService", "TenantService", "ApplicationService"}) {
                for (const char* method :
                     {"Create", "Get", "Update", "Delete", "List", "CreateKeys", "GetKeys", "UpdateKeys",
                      "DeleteKeys", "FlushDevNonces", "Activate", "GetActivation", "Enqueue", "FlushQueue",
                      "GetQueue"}) {
                    standIn->injectStatus(std::string("/api.") + service + "/" + method,
                                          grpc::StatusCode::UNAVAILABLE, "gone");
                }
            }
        });
    };
    const auto expectUnavailable = [](const HttpReply& reply, const std::string& message) {
        EXPECT_EQ(reply.status, 503) << reply.body;
        EXPECT_EQ(reply.header("retry-after"), "5");
        EXPECT_EQ(Message(reply), message);
    };

    standIn->clearJournal();
    goneAfterTheFirstSensor();
    const auto replaced = importCsv("?profileType=tavrin&mode=replace",
                                    std::string(kTavrinHeader) + ";" + kA1 + ";th-tavrin;new a1;" + Key('5') +
                                        ";31\n;00000000000000b2;th-tavrin;;" + Key('6') +
                                        ";32\n;00000000000000b3;th-tavrin;;" + Key('7') + ";33\n");
    expectUnavailable(
        replaced,
        "ChirpStack is unreachable (gone): the replace stopped at sensor 00000000000000b2, none of "
        "the file is imported. It is undone whole in the background once ChirpStack answers "
        "again (the sensor routes answer 503 until it is done), the current sensors are then as "
        "they were");
    EXPECT_EQ(standIn->callCount(kCreate), 1u);
    EXPECT_EQ(http("GET", "/api/v1/sensors", auth_).status, 503);
    standIn->clearInjections();
    ASSERT_TRUE(waitForChirpStack("ready")) << log();
    expectUndoneWhole();

    standIn->clearJournal();
    goneAfterTheFirstSensor();
    const auto added = importCsv("?profileType=tavrin&mode=add",
                                 std::string(kTavrinHeader) + ";00000000000000c1;th-tavrin;;" + Key('6') +
                                     ";32\n;00000000000000c2;th-tavrin;;" + Key('7') +
                                     ";33\n;00000000000000c3;th-tavrin;;" + Key('8') + ";34\n");
    expectUnavailable(
        added,
        "ChirpStack is unreachable (gone): the import stopped at sensor 00000000000000c2. Created "
        "and kept: 00000000000000c1; not imported: 00000000000000c2, 00000000000000c3");
    // As the other partial answers: the sensors created and each line not imported with its reason.
    EXPECT_EQ(Euis(added), Lines{"00000000000000c1"});
    EXPECT_EQ(
        NotImported(added),
        (Lines{"3|00000000000000c2|ChirpStack is unreachable (gone): the import stopped at this sensor",
               "4|00000000000000c3|ChirpStack is unreachable (gone): the import stopped before this line"}));
    EXPECT_EQ(standIn->callCount(kCreate), 1u);
    standIn->clearInjections();
    ASSERT_TRUE(waitForChirpStack("ready")) << log();
    auto euis = standInEuis();
    std::sort(euis.begin(), euis.end());
    EXPECT_EQ(euis, (Lines{kA1, kA2, "00000000000000c1"}));
    EXPECT_EQ(standIn->deviceKeys("00000000000000c1")->nwk_key(), std::string(32, '6'));
    EXPECT_EQ(BridgeRows().size(), 3u);
    expectOldWhole(kA1);
    expectOldWhole(kA2);

    // ChirpStack hung once the replace has deleted its first sensor: the one call that waits out its
    // deadline ends it, no other DeviceService call is made in the request.
    ASSERT_EQ(http("DELETE", "/api/v1/sensors/00000000000000c1", auth_).status, 204);
    stopServer();
    setConf("chirpstack.grpc.timeout-ms", 1000);
    restart();
    standIn->clearJournal();
    std::mutex mutex;
    std::optional<std::size_t> hungFrom;
    standIn->onServed(kDelete, [&](const qim::testing::StandInCall&) {
        const std::lock_guard lock(mutex);
        if (hungFrom) return;
        hungFrom = standIn->journal().size();
        for (const char* method :
             {"Get", "GetKeys", "Delete", "DeleteKeys", "Create", "CreateKeys", "List"}) {
            standIn->injectDelay(std::string("/api.DeviceService/") + method, std::chrono::seconds(3));
        }
    });
    const auto hung =
        importCsv("?profileType=tavrin&mode=replace",
                  std::string(kTavrinHeader) + ";00000000000000b2;th-tavrin;;" + Key('6') + ";32\n");
    EXPECT_EQ(hung.status, 503) << hung.body;
    EXPECT_EQ(
        Message(hung).rfind("ChirpStack did not answer within the call's deadline: the replace stopped at "
                            "sensor 00000000000000a2",
                            0),
        0u)
        << hung.body;
    {
        const std::lock_guard lock(mutex);
        ASSERT_TRUE(hungFrom);
        // The request's own calls: those before the probe of ChirpStack that the lost call starts in the
        // background (tenants listed, then the undo's reads).
        std::size_t deviceCalls = 0;
        std::string calls;
        const auto journal = standIn->journal();
        for (std::size_t i = *hungFrom; i < journal.size(); ++i) {
            if (journal[i].method.rfind("/api.TenantService/", 0) == 0) break;
            deviceCalls += journal[i].method.rfind("/api.DeviceService/", 0) == 0;
            calls += journal[i].method + "\n";
        }
        EXPECT_EQ(deviceCalls, 1u) << calls;
    }
    standIn->clearInjections();
    ASSERT_TRUE(waitForChirpStack("ready")) << log();
    expectUndoneWhole();
}

// A profile that a sensor of a replace's backup uses is in use, as one that ChirpStack lists: the undo
// gives the sensor back with it.
TEST_F(SensorsCsvTest, AProfileThatAReplacesBackupUsesIsInUse) {
    const std::string backup = foundation::constants::BridgeDbFolder() + "/sensors-replace-backup.json";
    const json kept = {{"device",
                        {{"dev_eui", "00000000000000d1"},
                         {"name", "00000000000000d1"},
                         {"application_id", applicationId_},
                         {"device_profile_id", thirdId_}}},
                       {"keys", {{"dev_eui", "00000000000000d1"}, {"nwk_key", Key('d')}}},
                       {"registers", json::array()}};
    std::ofstream(backup) << json{
        {"type", static_cast<int>(SensorType::Type::ThirdParty)},
        {"sensors", json::array({kept})},
        {"fileDevEuis", json::array()},
        {"creating", false}}.dump();
    const auto refused = http("DELETE", "/api/v1/sensors-profiles/" + thirdId_, auth_);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(json::parse(refused.body, nullptr, false),
              (json{{"code", 7}, {"source", "linkedSensors"}, {"message", "1"}}));
    EXPECT_TRUE(standIn->deviceProfile(thirdId_));
    fs::remove(backup);
    EXPECT_EQ(http("DELETE", "/api/v1/sensors-profiles/" + thirdId_, auth_).status, 204);
}

// An undo pending at the start holds off every write until it is done; an operator's edit after it is not
// undone by a later start.
TEST_F(SensorsCsvKillTest, AnEditAfterAnUndoIsNotUndoneByTheNextStart) {
    addHeardSensors();
    killDuringReplace(kCreate, 3);
    standIn->injectStatusFor(kDelete, "00000000000000b2", grpc::StatusCode::UNAVAILABLE, "starting");
    restart(false);
    ASSERT_TRUE(logged("still pending in the backup")) << log();
    const auto refused =
        http("PUT", std::string("/api/v1/sensors/") + kA1, auth_, sensorBody(kA1, "edited", '1'));
    EXPECT_EQ(refused.status, 503) << refused.body;
    standIn->clearInjections();
    ASSERT_TRUE(waitForChirpStack("ready")) << log();
    expectUndoneWhole();

    const auto edited =
        http("PUT", std::string("/api/v1/sensors/") + kA1, auth_, sensorBody(kA1, "edited", '1'));
    ASSERT_EQ(edited.status, 200) << edited.body;
    ASSERT_EQ(stopServer(), 0);
    restart();
    EXPECT_EQ(log().find("interrupted"), std::string::npos) << log();
    EXPECT_EQ(json::parse(http("GET", std::string("/api/v1/sensors/") + kA1, auth_).body, nullptr, false)
                  .value("location", ""),
              "edited");
    EXPECT_EQ(standInEuis().size(), 2u);
}

// A kept sensor whose profile is deleted before its undo can never come back: it is set aside with one
// ERROR line, and the routes and the imports work again.
TEST_F(SensorsCsvKillTest, AKeptSensorWhoseProfileIsGoneIsSetAside) {
    addHeardSensors();
    killDuringReplace(kDelete, 2);
    // Both deleted; the copy of a2 names a profile that is gone (as one deleted in ChirpStack meanwhile).
    std::ifstream in(kBackup());
    json backup = json::parse(in, nullptr, false);
    ASSERT_TRUE(backup.is_object());
    for (auto& sensor : backup["sensors"]) {
        if (sensor["device"].value("dev_eui", "") == kA2) {
            sensor["device"]["device_profile_id"] = "0b5e7e6c-aaaa-4bbb-8ccc-000000000000";
        }
    }
    in.close();
    std::ofstream(kBackup()) << backup.dump();
    restart();
    EXPECT_TRUE(
        logged("[ERROR] [sensors] Sensor 00000000000000a2 cannot be put back: its profile "
               "0b5e7e6c-aaaa-4bbb-8ccc-000000000000 no longer exists"))
        << log();
    EXPECT_EQ(countLogged("no longer exists"), 1u) << log();
    EXPECT_TRUE(logged("1 set aside for good")) << log();
    EXPECT_FALSE(fs::exists(kBackup()));
    EXPECT_TRUE(fs::exists(kBackup() + ".set-aside"));
    expectOldWhole(kA1);
    const auto reply =
        importCsv("?profileType=tavrin&mode=add",
                  std::string(kTavrinHeader) + ";00000000000000c9;th-tavrin;;" + Key('9') + ";10\n");
    EXPECT_EQ(reply.status, 200) << reply.body;
}

// An "add" import stopped once ChirpStack has made a sensor's keys leaves no sensor without its rows: the
// start gives it the rows of its profile, and it is served whole.
TEST_F(SensorsCsvKillTest, AnAddStoppedAfterASensorsKeysIsMadeWhole) {
    const std::string eui = "00000000000000d1";
    standIn->onServed("/api.DeviceService/CreateKeys",
                      [this](const qim::testing::StandInCall&) { server->signal(SIGKILL); });
    const auto cut = importCsv("?profileType=tavrin&mode=add",
                               std::string(kTavrinHeader) + ";" + eui + ";th-tavrin;;" + Key('8') + ";10\n");
    EXPECT_EQ(cut.status, -1) << cut.body;
    server->exitCode();
    standIn->clearInjections();
    ASSERT_TRUE(standIn->deviceKeys(eui));
    const auto stored = [&] {
        const auto rows = BridgeRows();
        return std::any_of(rows.begin(), rows.end(),
                           [&](const std::string& row) { return row.rfind(eui, 0) == 0; });
    };
    EXPECT_FALSE(stored());
    restart();
    ASSERT_TRUE(qim::testing::waitFor(stored)) << log();
    const auto got = http("GET", "/api/v1/sensors/" + eui, auth_);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_TRUE(json::parse(got.body, nullptr, false)["config"].contains("temperature")) << got.body;
}

// A kept sensor whose copy ChirpStack refuses for good (INVALID_ARGUMENT at every try) is set aside with one
// ERROR line naming it and the reason: the rest of the undo is done, the routes are served, and global-info
// names the sensor.
TEST_F(SensorsCsvKillTest, AKeptSensorWhoseCopyIsRefusedForGoodIsSetAside) {
    addHeardSensors();
    killDuringReplace(kDelete, 2);
    standIn->injectStatusFor(kCreate, kA2, grpc::StatusCode::INVALID_ARGUMENT, "refused");
    restart();
    EXPECT_TRUE(
        logged("[ERROR] [sensors] Sensor 00000000000000a2 cannot be put back: ChirpStack refuses its "
               "copy as invalid"))
        << log();
    EXPECT_EQ(countLogged("cannot be put back"), 1u) << log();
    EXPECT_TRUE(logged("1 set aside for good")) << log();
    EXPECT_FALSE(fs::exists(kBackup()));
    EXPECT_TRUE(fs::exists(kBackup() + ".set-aside"));
    expectOldWhole(kA1);
    EXPECT_EQ(http("GET", "/api/v1/sensors", auth_).status, 200);
    const json info = json::parse(http("GET", "/api/v1/global-info", auth_).body, nullptr, false);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["chirpStack"].value("status", ""), "ready") << info.dump();
    EXPECT_NE(info["chirpStack"].value("message", "").find(kA2), std::string::npos) << info.dump();
}

// The data partition fills up while a replace creates its sensors (the room checked before it was there):
// the register store refuses the creation of the Nth sensor of the file with SQLITE_FULL. The replace is
// undone whole, and the answer says it was for want of room. The data folder is a tmpfs; the partition is
// filled when ChirpStack answers the Nth Create (the store's write-ahead log written back and emptied
// first, so that the creation's write needs new room), and freed at the next Delete.
TEST_F(SensorsCsvKillTest, AReplaceThatFillsThePartitionIsUndoneWhole) {
    addHeardSensors();
    const std::string folder = foundation::constants::BridgeDbFolder();
    if (!moveDataOntoTmpfs()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (not root)";
    }
    restart();
    const std::string file = std::string(kTavrinHeader) + ";00000000000000a1;th-tavrin;new a1;" + Key('5') +
                             ";31\n" + ";00000000000000b2;th-tavrin;new b2;" + Key('6') + ";32\n" +
                             ";00000000000000b3;th-tavrin;new b3;" + Key('7') + ";33\n";
    struct Case {
        std::size_t creation;
        const char* devEui;
    };
    for (const Case c : {Case{1, kA1}, Case{3, "00000000000000b3"}}) {
        SCOPED_TRACE(c.devEui);
        std::mutex mutex;
        std::size_t created = 0;
        bool full = false;
        standIn->onServed(kCreate, [&](const qim::testing::StandInCall&) {
            const std::lock_guard lock(mutex);
            if (++created != c.creation) return;
            SQLite::Database db(folder + "/core-gate.db", SQLite::OPEN_READWRITE);
            db.setBusyTimeout(60000);
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            Shell("dd if=/dev/zero of=" + Quote(folder + "/filler") + " bs=4096 2>/dev/null; true");
            full = true;
        });
        standIn->onServed(kDelete, [&](const qim::testing::StandInCall&) {
            const std::lock_guard lock(mutex);
            if (full) {
                fs::remove(folder + "/filler");
                full = false;
            }
        });
        const auto reply = importCsv("?profileType=tavrin&mode=replace", file);
        standIn->clearInjections();
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("message", ""),
                  std::string("Failed to import the sensors: the data partition is full (the register store "
                              "cannot hold sensor ") +
                      c.devEui + "), the replace is undone and the current sensors are kept as they were")
            << reply.body;
        EXPECT_TRUE(logged("database or disk is full")) << log();
        EXPECT_FALSE(fs::exists(folder + "/filler"));
        expectUndoneWhole();
    }
}

// The data partition fills while an import creates its sensors. An "add" stops at the sensor the register
// store cannot hold and names the room and the sensors not imported, those created before staying. A
// replace is undone, but its undo meets the full partition too (and its backup cannot be rewritten): the
// answer says it is pending, the routes answer 503, and once there is room again every old sensor is back
// without a restart.
TEST_F(SensorsCsvKillTest, AFullPartitionStopsAnAddAndHoldsAnUndoUntilThereIsRoom) {
    addHeardSensors();
    const std::string folder = foundation::constants::BridgeDbFolder();
    if (!moveDataOntoTmpfs()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (not root)";
    }
    restart();
    const fs::path filler = folder + "/filler";
    // The partition is full from the nth Create on: the store's write-ahead log written back and emptied
    // first, so that the creation's write needs new room.
    const auto fillAt = [&](std::size_t creation) {
        auto created = std::make_shared<std::size_t>(0);
        standIn->onServed(kCreate, [created, creation, folder](const qim::testing::StandInCall&) {
            if (++*created != creation) return;
            SQLite::Database db(folder + "/core-gate.db", SQLite::OPEN_READWRITE);
            db.setBusyTimeout(60000);
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            Shell("dd if=/dev/zero of=" + Quote(folder + "/filler") + " bs=4096 2>/dev/null; true");
        });
    };

    standIn->clearJournal();
    fillAt(2);
    std::string add = kTavrinHeader;
    for (char c = '1'; c <= '3'; ++c) {
        add += std::string(";00000000000000c") + c + ";th-tavrin;;" + Key('8') + ";10\n";
    }
    const auto added = importCsv("?profileType=tavrin&mode=add", add);
    standIn->clearInjections();
    EXPECT_EQ(added.status, 500) << added.body;
    EXPECT_EQ(Message(added).rfind("Failed to import every sensor: the data partition is full (", 0), 0u)
        << added.body;
    EXPECT_NE(Message(added).find(" KiB free, the register store cannot hold sensor 00000000000000c2). The 1 "
                                  "sensors created before are kept; not imported: 00000000000000c2, "
                                  "00000000000000c3"),
              std::string::npos)
        << added.body;
    EXPECT_EQ(standIn->callCount(kCreate), 2u);
    EXPECT_TRUE(standIn->device("00000000000000c1"));
    EXPECT_FALSE(standIn->device("00000000000000c2"));
    fs::remove(filler);
    ASSERT_EQ(http("DELETE", "/api/v1/sensors/00000000000000c1", auth_).status, 204);

    fillAt(1);
    const std::string file = std::string(kTavrinHeader) + ";00000000000000a1;th-tavrin;new a1;" + Key('5') +
                             ";31\n" + ";00000000000000b2;th-tavrin;new b2;" + Key('6') + ";32\n";
    const auto replaced = importCsv("?profileType=tavrin&mode=replace", file);
    standIn->clearInjections();
    EXPECT_EQ(replaced.status, 500) << replaced.body;
    EXPECT_NE(Message(replaced).find("the undo is pending and is tried again in the background"),
              std::string::npos)
        << replaced.body;
    EXPECT_TRUE(fs::exists(kBackup()));
    EXPECT_EQ(http("GET", "/api/v1/sensors", auth_).status, 503);
    fs::remove(filler);
    ASSERT_TRUE(waitForChirpStack("ready")) << log();
    expectUndoneWhole();
}

// The export is a backup: every sensor of the brand, or 500 with the ones it could not read in the log.
TEST_F(SensorsCsvTest, AnExportHoldsEverySensorOrFails) {
    std::string file = kTavrinHeader;
    for (char c = '1'; c <= '3'; ++c) {
        file += std::string(";00000000000000a") + c + ";th-tavrin;;" + Key(c) + ";10\n";
    }
    ASSERT_EQ(Euis(importCsv("?profileType=tavrin&mode=add", file)).size(), 3u);
    std::string profileId;
    for (const auto& profile : standIn->deviceProfiles()) {
        if (profile.name() == "th-tavrin") profileId = profile.id();
    }
    ASSERT_FALSE(profileId.empty());
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::string> objects;
        std::string message;
        Lines logLines;
    };
    const Case kCases[] = {
        {"devices that cannot be read",
         "/api.DeviceService/Get",
         {"00000000000000a1", "00000000000000a3"},
         "Failed to retrieve sensor list",
         {"A problem occurred when tried to get device with devEui: 00000000000000a1",
          "A problem occurred when tried to get device with devEui: 00000000000000a3"}},
        {"keys that cannot be read",
         "/api.DeviceService/GetKeys",
         {"00000000000000a2"},
         "Failed to retrieve detailed sensor list",
         {"device deveui '00000000000000a2' deviceKey cannot be retrieved."}},
        {"a profile that cannot be read",
         "/api.DeviceProfileService/Get",
         {profileId},
         "Failed to retrieve sensor profiles for filtering",
         {"deviceProfile id '" + profileId + "' cannot be retrieved."}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        standIn->clearInjections();
        for (const auto& object : c.objects) {
            standIn->injectStatusFor(c.method, object, grpc::StatusCode::INTERNAL, "broken");
        }
        const auto reply = exportCsv("?profileType=tavrin");
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("message", ""), c.message);
        for (const auto& line : c.logLines) {
            EXPECT_TRUE(logged(line)) << line;
        }
    }
    standIn->clearInjections();
    EXPECT_EQ(exportCsv("?profileType=tavrin").status, 200);
}

// A second import while one runs is refused at once instead of holding an HTTP worker.
TEST_F(SensorsCsvTest, ASecondImportWhileOneRunsIsRefused) {
    // The first import's creation is held in ChirpStack until the second import has its answer.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    standIn->onServed(kCreate, [&](const qim::testing::StandInCall&) {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
    });
    const std::string first =
        std::string(kTavrinHeader) + ";00000000000000a1;th-tavrin;;" + Key('1') + ";10\n";
    const std::string second =
        std::string(kTavrinHeader) + ";00000000000000a2;th-tavrin;;" + Key('2') + ";10\n";
    HttpReply firstReply;
    std::thread running([&] { firstReply = importCsv("?profileType=tavrin&mode=add", first); });
    bool creating = false;
    {
        std::unique_lock lock(mutex);
        creating = changed.wait_for(lock, std::chrono::seconds(120), [&] { return held; });
    }
    const auto refused = importCsv("?profileType=tavrin&mode=add", second);
    {
        const std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    running.join();
    ASSERT_TRUE(creating);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(json::parse(refused.body, nullptr, false),
              (json{{"code", 409},
                    {"message",
                     "A sensors import process is already in progress: send this one again once it is "
                     "over"}}));
    EXPECT_EQ(refused.header("retry-after"), "5");
    EXPECT_EQ(Euis(firstReply), Lines{"00000000000000a1"});
    standIn->clearInjections();
    EXPECT_EQ(Euis(importCsv("?profileType=tavrin&mode=add", second)), Lines{"00000000000000a2"});
}

}  // namespace
}  // namespace qim::panel::testing
