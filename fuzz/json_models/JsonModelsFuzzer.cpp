// A REST request body to panel-server: the text through the JSON reader the routes use, then through
// every model a route reads its body with, and as the mapping text of a sensor profile through the
// mapping reader. An exception is what the server answers 500 for: caught here as the server catches it;
// a crash, an overrun or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/panel-server/models/BacnetSettings.h"
#include "apps/panel-server/models/DownlinkModels.h"
#include "apps/panel-server/models/LinkModels.h"
#include "apps/panel-server/models/ModbusSettings.h"
#include "apps/panel-server/models/NetworkConf.h"
#include "apps/panel-server/models/PwdUpdateData.h"
#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/models/SensorProfileModels.h"
#include "bridge/model/MappingModel.h"
#include "foundation/logger/LoggerHelper.h"
#include "foundation/util/JsonValue.h"
#include "fuzz/common/ShippedMapping.h"

namespace {

using namespace qim::panel;
using qim::bridge::model::DeviceType;
using qim::bridge::model::Mapping;
using qim::bridge::model::MappingModel;
using qim::foundation::JsonValue;

using qim::fuzz::Quiet;
using qim::fuzz::ShippedMappings;

template <typename F>
void Guarded(F&& read) {
    try {
        read();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto& log = Quiet();
    Guarded([&] { (void)MappingModel::FromJsonString(text, DeviceType::TAVRIN, log); });
    Guarded([&] { (void)MappingModel::FromJsonString(text, DeviceType::THIRD_PARTY, log); });
    Guarded([&] { (void)MappingModel::FromProfileJson("fuzz", text, DeviceType::TAVRIN, log); });
    std::string error;
    const JsonValue body = JsonValue::Parse(text, &error);
    if (!error.empty()) {
        return 0;
    }
    Guarded([&] { (void)SensorItem::FromJsonObject(body, ShippedMappings(), log); });
    Guarded([&] { (void)SensorData::FromJsonObject(body, ShippedMappings(), log); });
    Guarded([&] { (void)SensorProfileCreation::FromJsonObject(body, log); });
    Guarded([&] { (void)SensorProfileItem::FromJsonObject(body, log); });
    Guarded([&] { (void)SensorProfileData::FromJsonObject(body, log); });
    Guarded([&] {
        if (const auto profile = SensorProfileCreation::FromJsonObject(body, log)) {
            (void)profile->getMappings(log);
        }
    });
    // Documented never to throw.
    (void)AbsBacnetSettings::FromJsonObject(body, log);
    Guarded([&] { (void)ModbusSettingsRtu::FromJsonObject(body, log); });
    Guarded([&] { (void)NetworkConf::FromJsonObject(body, log); });
    Guarded([&] { (void)ClearNetworkModel::FromJsonObject(body, log); });
    Guarded([&] { (void)DownlinkCreation::FromJsonObject(body, log); });
    Guarded([&] { (void)DownlinkStatus::FromJsonObject(body, "status", log); });
    Guarded([&] { (void)LinkBaseData::FromJsonObject(body, log); });
    Guarded([&] { (void)PwdUpdateData::FromJsonObject(body, log); });
    return 0;
}
