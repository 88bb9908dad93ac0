/*
 * Checks how Modbus settings are built from a JSON body or from single stored values, and what is
 * logged on the way. ModbusSettingsRtu::FromJsonObject is the entry for bodies: it reads id and
 * protocol first and goes on to the RS-485 members when the protocol includes RTU, so its result
 * is either a plain base model or an RTU model. Lines go to two places, the caller's logger and
 * the root logger, and the tests compare both. A ScopedRootLogger must therefore be in place
 * before a model is built.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/ModbusSettings.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"

using qim::foundation::LogLevel::TRACE;
using qim::panel::ModbusSettingsBase;
using qim::panel::ModbusSettingsRtu;
using qim::panel::Rs485BaudRateType;
using qim::panel::Rs485DataBitsType;
using qim::panel::Rs485ParityType;
using qim::panel::Rs485StopBitsType;
using qim::panel::testing::Body;
using qim::panel::testing::ErrorOf;
using qim::panel::testing::Json;
using qim::panel::testing::ScopedRootLogger;
using qim::panel::testing::Untraced;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

// The parity is in capitals on purpose: the models give it back in lower case.
const std::string kRs485 = R"("baudRate": 19200, "dataBits": 8, "parity": "EVEN", "stopBits": 1)";

// Both arguments are spliced in as raw JSON: id without quotes is a number, and rs485 is a run of
// members without braces.
std::string RtuBody(const std::string& id, const std::string& rs485) {
    return R"({"id": )" + id + R"(, "protocol": "RTU_RS485", )" + rs485 + "}";
}

TEST(ModbusSettingsBody, Table) {
    // This warning is expected on the root logger, not on the caller's, so the cases list it under
    // wantRootLines.
    const std::string kDisabled = "WARN Modbus is disabled (neither RTU over RS485 nor TCP/IP enabled)";
    // An empty want means that FromJsonObject must return null; wantRtu tells whether the model
    // must be an RTU one.
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> want;  // the model's JSON
        bool wantRtu;
        Lines wantLines;      // on the caller's logger, TRACE left out
        Lines wantRootLines;  // on the root logger, TRACE left out
    };
    // The log lines show where reading stops. A bad id leaves a single DEBUG line. A bad RS-485
    // member leaves one warning about the member itself and a second, "from JSON key", from the
    // step that needed it, and the members after it are not read. Stop bits of 0 add a DEBUG line
    // in front of these two. Input that is no JSON object is logged and gives null instead of an
    // exception.
    const Case kCases[] = {
        {"TCP/IP", R"({"id": 1, "protocol": "TCP/IP"})", R"({"id": 1, "protocol": "TCP/IP"})", false, {}, {}},
        {"RTU with parity in capitals",
         RtuBody("3", kRs485),
         R"({"id": 3, "protocol": "RTU_RS485", "baudRate": 19200, "dataBits": 8, "parity": "even", "stopBits": 1})",
         true,
         {},
         {}},
        {"both transports",
         R"({"id": 247, "protocol": "TCP/IP+RTU_RS485", "baudRate": 115200, "dataBits": 8, "parity": "none",
             "stopBits": 2})",
         R"({"id": 247, "protocol": "TCP/IP+RTU_RS485", "baudRate": 115200, "dataBits": 8, "parity": "none",
             "stopBits": 2})",
         true,
         {},
         {}},
        // A web form sends its numbers as texts.
        {"a number given as a string",
         R"({"id": "5", "protocol": "RTU_RS485", "baudRate": "9600", "dataBits": 8, "parity": "Odd",
             "stopBits": 1})",
         R"({"id": 5, "protocol": "RTU_RS485", "baudRate": 9600, "dataBits": 8, "parity": "odd", "stopBits": 1})",
         true,
         {},
         {}},
        {"a string that spells no number",
         R"({"id": "5x", "protocol": "RTU_RS485", "baudRate": 9600, "dataBits": 8, "parity": "Odd",
             "stopBits": 1})",
         std::nullopt,
         false,
         {"DEBUG Error parsing JSON field 'id': expected number, got a text that is none"},
         {}},
        {"a fraction, cut toward zero",
         RtuBody("3", R"("baudRate": 19200, "dataBits": 8, "parity": "none", "stopBits": 1.5)"),
         R"({"id": 3, "protocol": "RTU_RS485", "baudRate": 19200, "dataBits": 8, "parity": "none", "stopBits": 1})",
         true,
         {},
         {}},
        {"TCP/IP ignores invalid RS-485 members",
         R"({"id": 1, "protocol": "TCP/IP", "baudRate": 14400, "dataBits": 7, "parity": 3, "stopBits": 0})",
         R"({"id": 1, "protocol": "TCP/IP"})",
         false,
         {},
         {}},
        {"protocol in lower case",
         R"({"id": 1, "protocol": "tcp/ip"})",
         std::nullopt,
         false,
         {},
         {kDisabled}},
        {"protocol with blanks",
         R"({"id": 1, "protocol": "TCP/IP + RTU_RS485"})",
         std::nullopt,
         false,
         {},
         {kDisabled}},
        {"protocol missing", R"({"id": 1})", std::nullopt, false, {"WARN Missing field: protocol"}, {}},
        {"protocol a number",
         R"({"id": 1, "protocol": 1})",
         std::nullopt,
         false,
         {"WARN Error parsing JSON field 'protocol': value is not string"},
         {}},
        {"id missing", R"({"protocol": "TCP/IP"})", std::nullopt, false, {"DEBUG Missing field: id"}, {}},
        {"id a boolean",
         R"({"id": true, "protocol": "TCP/IP"})",
         std::nullopt,
         false,
         {"DEBUG Error parsing JSON field 'id': expected number, got: True"},
         {}},
        {"id 0 is the broadcast address",
         R"({"id": 0, "protocol": "TCP/IP"})",
         std::nullopt,
         false,
         {"DEBUG Invalid value for JSON key: id"},
         {}},
        {"id 248", RtuBody("248", kRs485), std::nullopt, false, {"DEBUG Invalid value for JSON key: id"}, {}},
        {"id 1 over RTU",
         RtuBody("1", kRs485),
         R"({"id": 1, "protocol": "RTU_RS485", "baudRate": 19200, "dataBits": 8, "parity": "even", "stopBits": 1})",
         true,
         {},
         {}},
        {"baud rate 14400",
         RtuBody("3", R"("baudRate": 14400, "dataBits": 8, "parity": "none", "stopBits": 1)"),
         std::nullopt,
         false,
         {"WARN Invalid value for JSON key: baudRate", "WARN Invalid value from JSON key: baudRate"},
         {}},
        {"baud rate missing",
         RtuBody("3", R"("dataBits": 8, "parity": "none", "stopBits": 1)"),
         std::nullopt,
         false,
         {"WARN Missing field: baudRate", "WARN Invalid value from JSON key: baudRate"},
         {}},
        {"data bits 7",
         RtuBody("3", R"("baudRate": 19200, "dataBits": 7, "parity": "none", "stopBits": 1)"),
         std::nullopt,
         false,
         {"WARN Invalid value for JSON key: dataBits", "WARN Invalid value from JSON key: dataBits"},
         {}},
        {"parity mark",
         RtuBody("3", R"("baudRate": 19200, "dataBits": 8, "parity": "mark", "stopBits": 1)"),
         std::nullopt,
         false,
         {"WARN Invalid value for JSON key: parity", "WARN Invalid value from JSON key: parity"},
         {}},
        {"parity a number",
         RtuBody("3", R"("baudRate": 19200, "dataBits": 8, "parity": 2, "stopBits": 1)"),
         std::nullopt,
         false,
         {"WARN Error parsing JSON field 'parity': value is not string",
          "WARN Invalid value from JSON key: parity"},
         {}},
        {"stop bits 0",
         RtuBody("3", R"("baudRate": 19200, "dataBits": 8, "parity": "none", "stopBits": 0)"),
         std::nullopt,
         false,
         {"DEBUG Invalid stop bits: only 1 or 2 are supported", "WARN Invalid value for JSON key: stopBits",
          "WARN Invalid value from JSON key: stopBits"},
         {}},
        {"only the first bad member is read",
         RtuBody("3", R"("baudRate": 1, "dataBits": 7, "parity": "mark", "stopBits": 0)"),
         std::nullopt,
         false,
         {"WARN Invalid value for JSON key: baudRate", "WARN Invalid value from JSON key: baudRate"},
         {}},
        {"a bare number",
         "5",
         std::nullopt,
         false,
         {"WARN Error parsing JSON for ModbusSettingsBase: value is not a container"},
         {}},
        {"not JSON",
         "{",
         std::nullopt,
         false,
         {"WARN Error parsing JSON for ModbusSettingsRtu: invalid json object"},
         {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so lines from an earlier case cannot count here. It must
        // exist before the model is built, and its destructor takes the recording logger away
        // again.
        ScopedRootLogger root;
        RecordingLogger log;
        // Bodies for TCP/IP alone go through the RTU factory too.
        const auto model = ModbusSettingsRtu::FromJsonObject(Body(c.body), log);
        // A mismatch ends the whole test, not just this case, because the lines below dereference
        // both the model and the expected text.
        ASSERT_EQ(model != nullptr, c.want.has_value());
        if (model) {
            // Both sides are parsed JSON, so blanks and the order of members do not matter.
            EXPECT_EQ(model->ToJson(), Json(*c.want));
            // The factory returns a base pointer, so the cast is what tells an RTU model from a
            // plain one. For a TCP/IP body it must give null.
            EXPECT_EQ(dynamic_cast<const ModbusSettingsRtu*>(model.get()) != nullptr, c.wantRtu);
        }
        // The complete list is compared, so an extra line or a changed order fails as well.
        EXPECT_EQ(Untraced(log), c.wantLines);
        EXPECT_EQ(Untraced(*root.logger), c.wantRootLines);
    }
}

TEST(ModbusSettingsBody, TraceLines) {
    ScopedRootLogger root;
    RecordingLogger log;
    ASSERT_TRUE(ModbusSettingsRtu::FromJsonObject(Body(RtuBody("3", kRs485)), log));
    // The first line shows the body as received, with "EVEN" still in capitals and the members in
    // alphabetical order. The second shows the finished model, where the parity has become even.
    const Lines want = {
        R"(TRACE ModbusSettingsRtu::FromJsonObject(): {"baudRate":19200,"dataBits":8,"id":3,"parity":"EVEN",)"
        R"("protocol":"RTU_RS485","stopBits":1})",
        "TRACE ModbusSettingsRtu: ModbusSettingsRtu {ModbusSettingsBase { id: 3, modbusRtuRs485Enabled: "
        "true, "
        "modbusTcpIpEnabled: false } rs485BaudRate: 19200, rs485DataBits: 8, rs485Parity: even, "
        "rs485StopBits: 1 }",
    };
    EXPECT_EQ(log.plainLines(), want);
    // The base part reports itself on the root logger even though the caller passed its own.
    EXPECT_EQ(root.logger->plainLines(),
              Lines{"TRACE ModbusSettingsBase: ModbusSettingsBase { id: 3, modbusRtuRs485Enabled: true, "
                    "modbusTcpIpEnabled: false }"});

    // This logger also keeps messages below its level. An empty list therefore proves that no
    // TRACE text was handed over at all, not merely that none was written.
    qim::panel::testing::TraceOffLogger off;
    ASSERT_TRUE(ModbusSettingsRtu::FromJsonObject(Body(RtuBody("3", kRs485)), off));
    EXPECT_EQ(off.traces(), Lines{});
}

TEST(ModbusSettingsStored, CreateAndValueModels) {
    ScopedRootLogger root;
    RecordingLogger log;
    const auto base = ModbusSettingsBase::Create(7, true, true);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->ToJson(), Json(R"({"id": 7, "protocol": "TCP/IP+RTU_RS485"})"));
    EXPECT_FALSE(base->isRtuRs485Disabled());
    // With both transports off there is nothing to run, so no model is made; the table above
    // expects the same for a protocol that names neither.
    EXPECT_FALSE(ModbusSettingsBase::Create(7, false, false));

    // The FromData results are dereferenced at once, so the values here must be valid ones. "ODD"
    // is accepted and comes back as "odd".
    const auto rtu = ModbusSettingsRtu::Create(
        *base, *Rs485BaudRateType::FromData(38400, log), *Rs485DataBitsType::FromData(8, log),
        *Rs485ParityType::FromData("ODD", log), *Rs485StopBitsType::FromData(2, log));
    ASSERT_TRUE(rtu);
    EXPECT_EQ(rtu->ToJson(),
              Json(R"({"id": 7, "protocol": "TCP/IP+RTU_RS485", "baudRate": 38400, "dataBits": 8,
                                      "parity": "odd", "stopBits": 2})"));
    // Valid values log nothing. This also makes sure that the lines compared further down come
    // from the refused values alone.
    EXPECT_TRUE(log.plainLines().empty());

    EXPECT_FALSE(Rs485BaudRateType::FromData(14400, log));
    EXPECT_FALSE(Rs485DataBitsType::FromData(7, log));
    EXPECT_FALSE(Rs485StopBitsType::FromData(3, log));
    EXPECT_FALSE(Rs485ParityType::FromData("N", log));
    // Refused stored values are logged as ERROR with the value itself, whereas a refused JSON
    // member is a WARN that names its key. Stop bits again put their DEBUG line first.
    EXPECT_EQ(log.plainLines(),
              (Lines{"ERROR Invalid value from data: 14400", "ERROR Invalid value from data: 7",
                     "DEBUG Invalid stop bits: only 1 or 2 are supported", "ERROR Invalid value from data: 3",
                     "ERROR Invalid value from data: N"}));

    EXPECT_EQ(Rs485ParityType::ToString(5), "none");
    EXPECT_EQ(Rs485ParityType::ToString(2), "even");
    // Reading ignores case but does not trim: the blank in front of "odd" in the next line makes
    // it unknown.
    EXPECT_EQ(Rs485ParityType::FromString("EVEN"), 2);
    EXPECT_EQ(Rs485ParityType::FromString(" odd"), std::nullopt);
    // The baud rate turns into a JSON number, the parity into a JSON text.
    EXPECT_EQ(Rs485BaudRateType::FromData(76800, log)->ToJson(), 76800);
    EXPECT_EQ(Rs485ParityType::FromData("even", log)->ToJson(), "even");
}

}  // namespace
