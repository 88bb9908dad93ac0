// A ChirpStack uplink event as the MQTT integration publishes it (protobuf): parsed as the programs'
// ChirpStack event layer parses it, then through the shipped example profile's mapping as core-gate
// stores it (every uplink field from the decoded object, every metadata field from the radio data, each
// value in its stored form and, for Modbus, in its register words), and as panel-server's live log and
// link history show it.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/panel-server/models/LinkModels.h"
#include "apps/panel-server/models/UplinkModels.h"
#include "bridge/model/MappingModel.h"
#include "bridge/model/ModbusWords.h"
#include "bridge/model/ProtobufUtil.h"
#include "bridge/model/RegisterConstants.h"
#include "bridge/model/RegisterValue.h"
#include "foundation/logger/LoggerHelper.h"
#include "fuzz/common/ShippedMapping.h"
#include "integration/integration.pb.h"

#include <google/protobuf/stubs/logging.h>

namespace {

using namespace qim::bridge::model;

using qim::fuzz::Quiet;
using qim::fuzz::ShippedMappings;

// As BridgeUplinkService::MetadataValue reads the radio data.
void Metadata(const integration::UplinkEvent& event, const std::string& key) {
    if (key == "sf") {
        (void)getUplinkSpreadingFactor(event);
    } else if (key == constants::kMinutesSinceLastRxKey && event.has_time()) {
        (void)timestampToSeconds(event.time());
    }
}

void Store(const MappingField& field, const RegisterValue& value) {
    (void)value.toDbValue();
    (void)value.toString();
    const auto number = value.toDouble();
    if (number && field.getModbus()) {
        (void)ModbusWordPairFromRaw(field.getNumericType(),
                                    *number * static_cast<double>(field.getModbus()->getFactor().getValue()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The programs route protobuf's complaints (invalid UTF-8 in a string field) to their log; here
    // they are dropped.
    static const bool quietProtobuf = [] {
        google::protobuf::SetLogHandler(
            [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
        return true;
    }();
    (void)quietProtobuf;
    integration::UplinkEvent event;
    if (!event.ParseFromArray(data, static_cast<int>(size))) {
        return 0;
    }
    const auto& log = Quiet();
    if (event.rx_info_size() > 0) {
        (void)event.rx_info(0).rssi();
    }
    for (const auto& mapping : ShippedMappings()) {
        for (const auto& field : mapping.getFields()) {
            if (field->getIsMetadata()) {
                Metadata(event, field->getKey());
                continue;
            }
            if (event.f_port() == 0 || !event.has_object()) {
                continue;
            }
            if (const auto value =
                    RegisterValue::FromUplinkObject(event, field->getKey(), field->getValueType(), log)) {
                Store(*field, *value);
            }
        }
    }
    (void)qim::panel::UplinkItem::FromChirpStack(event, log);
    (void)qim::panel::LinkBaseData::FromChirpStack(event, log);
    (void)protoMessageLogText(event);
    return 0;
}
