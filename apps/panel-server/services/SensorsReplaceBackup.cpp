/*
 * Keeps the sensors of a replace in one JSON file and reads them back. On the way out, protobuf
 * messages and registers become JSON, the whole document is built in memory, and only then is it
 * written to a temporary file that is renamed over the backup. On the way in, the same members are
 * checked and turned back into sensors, and one unreadable sensor makes the whole read fail. The
 * path is the state the methods share, and the file's presence tells whether there is a backup.
 */
#include "apps/panel-server/services/SensorsReplaceBackup.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "bridge/model/RegisterModel.h"
#include "bridge/model/RegisterValue.h"
#include "bridge/model/RegisterValueUnit.h"
#include "bridge/model/ValueType.h"
#include "foundation/base/Constants.h"

namespace qim::panel {

namespace {

using bridge::model::RegisterModel;
using bridge::model::RegisterValue;
using bridge::model::ValueType;
using nlohmann::json;

// The file may be left half written by a crash while it is being replaced; this one never is.
constexpr const char* kTemporarySuffix = ".tmp";

std::optional<json> MessageToJson(const google::protobuf::Message& message) {
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    // The names stay as in the .proto files, such as dev_eui instead of devEui; the parser of
    // JsonToMessage accepts both forms.
    options.preserve_proto_field_names = true;
    if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) {
        return std::nullopt;
    }
    return json::parse(text, nullptr, false);
}

// Callers pass null for a member that is absent, and the object test refuses it, so they need no
// presence check of their own. The default parse options also refuse a field the message does not
// know.
bool JsonToMessage(const json& value, google::protobuf::Message& message) {
    return value.is_object() && google::protobuf::util::JsonStringToMessage(value.dump(), &message).ok();
}

json RegisterToJson(const RegisterModel& reg) {
    json value;
    // The visit stores whichever alternative the variant holds as the matching JSON type. The type
    // number goes beside it, because the JSON value alone does not tell the ValueType.
    std::visit([&](const auto& v) { value = v; }, reg.getValue().getValue());
    json out = {{"key", reg.getCodecKey()},
                {"metadata", reg.getIsMetadata()},
                {"config", reg.getIsConfig()},
                {"type", reg.getValue().getType().number()},
                {"value", value}};
    if (const auto& uuid = reg.getLatestDownlinkUuid()) {
        out["downlink"] = *uuid;
    }
    return out;
}

// Null when the entry is refused, which makes SensorFromJson refuse the whole sensor. The EUI
// comes from the device, as the register entries do not repeat it.
std::shared_ptr<const RegisterModel> RegisterFromJson(const std::string& devEui, const json& entry) {
    if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string() ||
        !entry.value("type", json()).is_number_integer()) {
        return nullptr;
    }
    const json& value = entry.value("value", json());
    RegisterValue::Variant variant;
    if (value.is_boolean()) {
        variant = value.get<bool>();
    } else if (value.is_number()) {
        // Whole numbers come back as double too: a stored 21 becomes 21.0.
        variant = value.get<double>();
    } else if (value.is_string()) {
        variant = value.get<std::string>();
    } else if (value.is_null()) {
        // JSON has no NaN nor infinity: a reading that was one is written as null.
        variant = std::numeric_limits<double>::quiet_NaN();
    } else {
        return nullptr;
    }
    // Absent and null both mean that there is no downlink; any other type than a string refuses
    // the entry.
    const json& downlink = entry.value("downlink", json());
    if (!downlink.is_null() && !downlink.is_string()) {
        return nullptr;
    }
    // The last two arguments are left empty, since RegisterToJson does not store them.
    auto reg = std::make_shared<RegisterModel>(
        devEui, entry["key"].get<std::string>(), entry.value("metadata", false), entry.value("config", false),
        RegisterValue(ValueType(entry["type"].get<std::int32_t>()), std::move(variant)), std::string(),
        bridge::model::RegisterValueUnit());
    if (downlink.is_string()) {
        reg->setLatestDownlinkUuid(downlink.get<std::string>());
    }
    return reg;
}

// Optional parts are written only when set, so that the reader can tell an absent globalIndex from
// a globalIndex of 0. A message that cannot be converted fails the whole sensor.
std::optional<json> SensorToJson(const KeptSensor& sensor) {
    auto device = MessageToJson(sensor.device);
    auto keys = MessageToJson(sensor.keys);
    if (!device || !keys) {
        return std::nullopt;
    }
    json out = {{"device", std::move(*device)}, {"keys", std::move(*keys)}, {"registers", json::array()}};
    if (sensor.activation) {
        auto activation = MessageToJson(*sensor.activation);
        if (!activation) {
            return std::nullopt;
        }
        out["activation"] = std::move(*activation);
    }
    for (const auto& item : sensor.queue) {
        auto queued = MessageToJson(item);
        if (!queued) {
            return std::nullopt;
        }
        // The first push_back turns the missing member into an array. An empty queue thus leaves
        // no member, which the reader takes as an empty array.
        out["queue"].push_back(std::move(*queued));
    }
    if (sensor.globalIndex) {
        out["globalIndex"] = *sensor.globalIndex;
    }
    for (const auto& reg : sensor.registers) {
        if (reg) {
            out["registers"].push_back(RegisterToJson(*reg));
        }
    }
    if (sensor.stats.rssi) out["rssi"] = *sensor.stats.rssi;
    if (sensor.stats.snr) out["snr"] = *sensor.stats.snr;
    if (sensor.stats.lastSeen) out["lastSeen"] = *sensor.stats.lastSeen;
    return out;
}

// The inverse of SensorToJson. Device and keys are required, and an optional member may be absent
// but not of the wrong type. The device is read first because its EUI is needed for the registers.
std::optional<KeptSensor> SensorFromJson(const json& entry) {
    KeptSensor sensor;
    if (!entry.is_object() || !JsonToMessage(entry.value("device", json()), sensor.device) ||
        !JsonToMessage(entry.value("keys", json()), sensor.keys) || sensor.device.dev_eui().empty()) {
        return std::nullopt;
    }
    if (entry.contains("activation")) {
        api::DeviceActivation activation;
        if (!JsonToMessage(entry["activation"], activation)) {
            return std::nullopt;
        }
        sensor.activation = std::move(activation);
    }
    const json& queue = entry.value("queue", json::array());
    if (!queue.is_array()) {
        return std::nullopt;
    }
    for (const auto& item : queue) {
        // The message is parsed in place in the queue; on failure the half-filled element goes
        // away with the local sensor.
        if (!JsonToMessage(item, sensor.queue.emplace_back())) {
            return std::nullopt;
        }
    }
    if (entry.contains("globalIndex")) {
        // A number written with a fraction, such as 3.0, is not an integer to the JSON library and
        // is refused.
        if (!entry["globalIndex"].is_number_integer()) {
            return std::nullopt;
        }
        sensor.globalIndex = entry["globalIndex"].get<std::int32_t>();
    }
    // Both pairs must have the same type for this list to compile, so the two fields must share
    // theirs. lastSeen is read on its own, as a 64-bit integer.
    for (const auto& [key, field] :
         {std::pair{"rssi", &sensor.stats.rssi}, std::pair{"snr", &sensor.stats.snr}}) {
        if (entry.contains(key)) {
            if (!entry[key].is_number_integer()) {
                return std::nullopt;
            }
            *field = entry[key].get<int>();
        }
    }
    if (entry.contains("lastSeen")) {
        if (!entry["lastSeen"].is_number_integer()) {
            return std::nullopt;
        }
        sensor.stats.lastSeen = entry["lastSeen"].get<std::int64_t>();
    }
    const json& registers = entry.value("registers", json::array());
    if (!registers.is_array()) {
        return std::nullopt;
    }
    for (const auto& reg : registers) {
        auto model = RegisterFromJson(sensor.device.dev_eui(), reg);
        if (!model) {
            return std::nullopt;
        }
        sensor.registers.push_back(std::move(model));
    }
    return sensor;
}

// Every byte written and on the disk, or false with errno set.
bool WriteAndSync(int fd, const std::string& text) {
    // write may take only a part: if 4 of 10 bytes go out, the next call starts at byte 4 with the
    // 6 left. A call interrupted by a signal before it wrote anything is repeated.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on the disk before the caller renames the file, or a power loss could leave
    // the new name on incomplete contents.
    return ::fsync(fd) == 0;
}

// The rename itself reaches the disk once the folder is flushed.
void SyncFolder(const std::filesystem::path& folder) {
    // Best effort: a failure is not reported, since the rename or removal has already been done.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::string SensorsReplaceBackup::DefaultPath() {
    return foundation::constants::BridgeDbFolder() + "/sensors-replace-backup.json";
}

SensorsReplaceBackup::SensorsReplaceBackup(std::string path) : path_(std::move(path)) {}

std::optional<std::string> SensorsReplaceBackup::text(const Contents& contents,
                                                      const foundation::AbsLogger& logger) const {
    json document = {{"type", static_cast<int>(contents.type)},
                     {"sensors", json::array()},
                     {"fileDevEuis", contents.fileDevEuis},
                     {"creating", contents.creating},
                     {"keptInPlace", contents.keptInPlace}};
    // One sensor that cannot be converted fails the whole text, so a backup never silently lacks a
    // sensor.
    for (const auto& sensor : contents.sensors) {
        auto entry = SensorToJson(sensor);
        if (!entry) {
            logger.error() << "Sensor " << sensor.device.dev_eui()
                           << " cannot be written to the replace backup " << path_;
            return std::nullopt;
        }
        document["sensors"].push_back(std::move(*entry));
    }
    return document.dump();
}

// The text is complete before a file is opened, so a failed conversion leaves an earlier backup as
// it was.
bool SensorsReplaceBackup::write(const Contents& contents, const foundation::AbsLogger& logger) const {
    const auto written = text(contents, logger);
    return written && write(*written, logger);
}

bool SensorsReplaceBackup::write(const std::string& text, const foundation::AbsLogger& logger) const {
    // In the same folder as the backup, so that the rename stays within one file system and
    // replaces the old file in one step.
    const std::string temporary = path_ + kTemporarySuffix;
    // A temporary file left by a crash is truncated and used again. A newly created one is open to
    // its owner only, as the text carries the sensors' keys.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        logger.error() << "The replace backup " << temporary
                       << " cannot be created: " << std::strerror(errno);
        return false;
    }
    const bool written = WriteAndSync(fd, text);
    // Saved at once, because close may change errno before the message is logged.
    const int writeError = errno;
    ::close(fd);
    // The rename is tried only after a complete write; if either fails, the temporary file is
    // removed and the earlier backup keeps its name.
    if (!written || ::rename(temporary.c_str(), path_.c_str()) != 0) {
        logger.error() << "The replace backup " << path_
                       << " cannot be written: " << std::strerror(written ? errno : writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    SyncFolder(std::filesystem::path(path_).parent_path());
    return true;
}

// Nothing both when the file cannot be opened, which is not logged, and when its contents are
// refused, which is. exists tells a missing file from a refused one.
std::optional<SensorsReplaceBackup::Contents> SensorsReplaceBackup::read(
    const foundation::AbsLogger& logger) const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    const json document = json::parse(text.str(), nullptr, false);
    if (!document.is_object() || !document.value("type", json()).is_number_integer() ||
        !document.value("sensors", json()).is_array()) {
        logger.error() << "The replace backup " << path_ << " cannot be read";
        return std::nullopt;
    }
    Contents contents;
    // Any number other than Tavrin's is read as ThirdParty.
    contents.type = document["type"].get<int>() == static_cast<int>(SensorType::Type::Tavrin)
                        ? SensorType::Type::Tavrin
                        : SensorType::Type::ThirdParty;
    // Unlike the type and the sensors, this flag and the two EUI lists are optional: absent or of
    // another type, they read as false or empty.
    const json& creating = document.value("creating", json(false));
    contents.creating = creating.is_boolean() && creating.get<bool>();
    for (const auto& [member, devEuis] :
         {std::pair{"fileDevEuis", &contents.fileDevEuis}, std::pair{"keptInPlace", &contents.keptInPlace}}) {
        const json& listed = document.value(member, json::array());
        // The conditional yields a copy, which lives until the loop ends. Elements that are not
        // strings are skipped.
        for (const auto& devEui : listed.is_array() ? listed : json::array()) {
            if (devEui.is_string()) {
                devEuis->push_back(devEui.get<std::string>());
            }
        }
    }
    for (const auto& entry : document["sensors"]) {
        auto sensor = SensorFromJson(entry);
        if (!sensor) {
            logger.error() << "The replace backup " << path_ << " holds a sensor that cannot be read";
            // The sensors read so far are not returned, so a caller cannot take a part for the
            // whole.
            return std::nullopt;
        }
        contents.sensors.push_back(std::move(*sensor));
    }
    return contents;
}

// Renaming keeps the contents while freeing the backup's own path, so exists then answers false.
// An earlier file set aside is overwritten.
void SensorsReplaceBackup::setAside(const foundation::AbsLogger& logger) const {
    const std::string aside = path_ + ".unreadable";
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
        logger.error() << "The replace backup " << path_ << " cannot be set aside: " << std::strerror(errno);
        return;
    }
    logger.error() << "The replace backup that cannot be read is set aside as " << aside
                   << ": the sensors it holds are not put back";
}

bool SensorsReplaceBackup::exists() const {
    std::error_code error;
    // With the error code, a failed check gives false instead of an exception.
    return std::filesystem::exists(path_, error);
}

bool SensorsReplaceBackup::remove(const foundation::AbsLogger& logger) const {
    // A file that is already gone counts as removed, so a repeated call succeeds.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        logger.error() << "The replace backup " << path_ << " cannot be removed: " << std::strerror(errno);
        return false;
    }
    // Without the flush, a power loss could bring the removed backup back.
    SyncFolder(std::filesystem::path(path_).parent_path());
    return true;
}

}  // namespace qim::panel
