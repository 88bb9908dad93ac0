// The node's services driven through its network layer, with replies checked byte by byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "bacnet/stack/tests/StackHarness.h"

namespace bacnet {
namespace {

using testing::hex;
using testing::toHex;

// Exercises the node as a client on the network would: a test sends raw frames over the in-memory
// link, lets the node handle each one, then compares the reply with the expected bytes. The larger
// part is a table of requests and answers; the other tests cover broadcasts, time zones, network
// numbers, debug output and reset. Two small sets of object functions are also plugged into the
// Device's object table, to show that added types are listed and read, and that oversized values
// are aborted. Requests and replies strictly alternate, so a reply left unread would be taken for
// the answer to the next request.
class BacnetServiceTest : public testing::StackHarness {};

const std::string kSimpleServer = "53696d706c65536572766572";  // "SimpleServer"
// I-Am of device 10000: its identifier, the largest APDU of 1476 bytes (05c4), segmentation value
// 3 for none, and vendor identifier 260 (0104).
const std::string kIAm10000 = "1000c40200271022 05c4 9103 220104";

// Both texts are hexadecimal, with spaces that merely group the fields. The frame itself goes to
// the node's own address even where the network header asks for a global broadcast.
struct ExchangeCase {
    const char* name;
    std::string request;                // NPDU from the client
    std::optional<std::string> answer;  // whole NPDU of the reply; empty: no reply at all
};

// In 0104 0005010c, 0104 is the network header of a message that expects a reply, 00 a confirmed
// request, 05 an accepted APDU of up to 1476 bytes, 01 the invoke identifier and 0c ReadProperty.
// Answers begin with 30 for a result, 50 for an error, 60 for a reject and 71 for an abort, then
// repeat the invoke identifier. The case larger than the client accepts sends 00 in place of 05,
// which allows just 50 bytes.
const std::vector<ExchangeCase> kExchanges = {
    {"Who-Is without range, asked directly", "0100 1008", "0100" + kIAm10000},
    {"Who-Is for this instance, asked directly", "0100 1008 0a2710 1a2710", "0100" + kIAm10000},
    {"Who-Is as a global broadcast", "0120ffff00ff 1008", "0120ffff00ff" + kIAm10000},
    {"Who-Is for other instances", "0100 1008 0901 1a270f", std::nullopt},
    {"Who-Is with a low limit only", "0100 1008 0a2710", std::nullopt},
    {"Who-Is above the largest instance", "0100 1008 0b400000 1b400000", std::nullopt},
    {"ReadProperty Object_Identifier by wildcard", "0104 0005010c 0c023fffff 194b",
     "0100 30010c 0c02002710 194b 3e c402002710 3f"},
    {"ReadProperty Object_Name", "0104 0005020c 0c02002710 194d",
     "0100 30020c 0c02002710 194d 3e 750d00" + kSimpleServer + " 3f"},
    {"ReadProperty Object_Type", "0104 0005030c 0c02002710 194f", "0100 30030c 0c02002710 194f 3e 9108 3f"},
    {"ReadProperty Protocol_Revision", "0104 0005040c 0c02002710 198b",
     "0100 30040c 0c02002710 198b 3e 211c 3f"},
    {"ReadProperty Max_APDU_Length_Accepted", "0104 0005040c 0c02002710 193e",
     "0100 30040c 0c02002710 193e 3e 2205c4 3f"},
    {"ReadProperty Segmentation_Supported", "0104 0005040c 0c02002710 196b",
     "0100 30040c 0c02002710 196b 3e 9103 3f"},
    {"ReadProperty Protocol_Services_Supported", "0104 0005040c 0c02002710 1961",
     "0100 30040c 0c02002710 1961 3e 8508 07000a0000200000 3f"},
    {"ReadProperty Protocol_Object_Types_Supported", "0104 0005040c 0c02002710 1960",
     "0100 30040c 0c02002710 1960 3e 850a 07fc8001000080008000 3f"},
    {"ReadProperty Device_Address_Binding is an empty list", "0104 0005040c 0c02002710 191e",
     "0100 30040c 0c02002710 191e 3e 3f"},
    {"ReadProperty Object_List", "0104 0005050c 0c02002710 194c",
     "0100 30050c 0c02002710 194c 3e c402002710 c40e000000 3f"},
    {"ReadProperty Object_List size", "0104 0005050c 0c02002710 194c 2900",
     "0100 30050c 0c02002710 194c 2900 3e 2102 3f"},
    {"ReadProperty Object_List element 1", "0104 0005050c 0c02002710 194c 2901",
     "0100 30050c 0c02002710 194c 2901 3e c402002710 3f"},
    {"ReadProperty Object_List beyond its end", "0104 0005050c 0c02002710 194c 2903",
     "0100 50050c 9102 912a"},
    {"ReadProperty index of a scalar", "0104 0005050c 0c02002710 194d 2901", "0100 50050c 9102 9132"},
    {"ReadProperty Property_List", "0104 0005060c 0c02002710 1a0173",
     "0100 30060c 0c02002710 1a0173 3e"
     "9170 9179 9178 9146 912c 910c 9162 918b 9161 9160 914c 913e 916b 910b 9149 911e 919b"
     "9140 913f 911c 9139 9177 9138 9118 913a 9198 920174 91cb 91c4 3f"},
    {"ReadProperty unknown property", "0104 0005070c 0c02002710 1955", "0100 50070c 9102 9120"},
    {"ReadProperty unknown object", "0104 0005080c 0c00000001 1955", "0100 50080c 9101 911f"},
    {"ReadProperty another Device instance", "0104 0005080c 0c02002711 194b", "0100 50080c 9101 911f"},
    {"ReadProperty cut inside the object identifier", "0104 0005090c 0c0200", "0100 600904"},
    {"ReadProperty without property", "0104 0005090c 0c02002710", "0100 600905"},
    {"ReadProperty with a trailing value", "0104 0005090c 0c02002710 194b 2100", "0100 600907"},
    {"ReadProperty segmented request", "0104 0875090001 0c 0c02002710 194b", "0100 710904"},
    {"ReadPropertyMultiple values and per-property errors",
     "0104 00050a0e 0c023fffff 1e 094b 094d 0955 1f 0c00000001 1e 0955 1f",
     "0100 300a0e 0c02002710 1e 294b 4e c402002710 4f 294d 4e 750d00" + kSimpleServer +
         " 4f 2955 5e 9102 9120 5f 1f 0c00000001 1e 2955 5e 9101 911f 5f 1f"},
    {"ReadPropertyMultiple array element", "0104 00050b0e 0c02002710 1e 094c 1900 1f",
     "0100 300b0e 0c02002710 1e 294c 3900 4e 2102 4f 1f"},
    {"ReadPropertyMultiple ALL of an unknown object", "0104 00050c0e 0c00000001 1e 0908 1f",
     "0100 300c0e 0c00000001 1e 2908 5e 9101 911f 5f 1f"},
    {"ReadPropertyMultiple without properties", "0104 00050d0e 0c02002710 1e 1f", "0100 600d05"},
    {"ReadPropertyMultiple without closing tag", "0104 00050d0e 0c02002710 1e 094b", "0100 600d05"},
    {"ReadPropertyMultiple larger than the client accepts", "0104 00000e0e 0c023fffff 1e 0908 1f",
     "0100 710e04"},
    {"AtomicReadFile is not a service of this node", "0104 00050f06 c4028000001e09001901 1f", "0100 600f09"},
    {"WriteProperty without a handler", "0104 0005100f 0c02002710 194d 3e 7100 3f", "0100 601009"},
    {"an unknown confirmed service number", "0104 00051163", "0100 601109"},
    {"unconfirmed services without a handler are ignored", "0100 1006 a47c0511 b40c000000", std::nullopt},
    {"a reply from the network is routed back through its source network",
     "010c 0007 01 09 0005120c 0c02002710 194b",
     "0120 0007 01 09 ff 30120c 0c02002710 194b 3e c402002710 3f"},
    {"a message for another network is dropped", "0124 0005 01 09 ff 0005130c 0c02002710 194b", std::nullopt},
    {"a malformed network header is dropped", "0240 0005130c", std::nullopt},
};

// The cases share one node, set up once, so none may leave state behind that changes the answer to
// a later one.
TEST_F(BacnetServiceTest, AnswersEachRequestAsTheStandardSays) {
    for (const auto& c : kExchanges) {
        SCOPED_TRACE(c.name);
        request(c.request);
        // Waits up to 200 milliseconds, a delay that cases expecting silence always use in full.
        auto f = reply();
        if (!c.answer) {
            EXPECT_FALSE(f.has_value()) << "unexpected reply " << (f ? toHex(f->npdu) : "");
            continue;
        }
        // Asserted because the frame is read next; a missing reply therefore ends the test with
        // the remaining cases untried.
        ASSERT_TRUE(f.has_value());
        // Decoding and printing the expected text again removes its spaces, so both sides have the
        // same form.
        EXPECT_EQ(toHex(f->npdu), toHex(hex(*c.answer)));
        EXPECT_FALSE(reply().has_value()) << "a second reply";
    }
}

// The offset counts minutes west of UTC and leaves out daylight saving, so the result does not
// depend on the season in which the test runs: 31c4 is -60, 32012c is 300 and 3100 is 0.
TEST_F(BacnetServiceTest, UtcOffsetIsTheStandardTimeOffsetWestPositive) {
    const char* before = std::getenv("TZ");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string saved = before ? before : "";
    struct Case {
        const char* name;
        const char* tz;
        const char* offset;
    };
    // Central Europe is an hour east of UTC all year; New York five hours west.
    const Case cases[] = {{"CET in winter or summer", "CET-1CEST,M3.5.0,M10.5.0/3", "31c4"},
                          {"New York", "EST5EDT,M3.2.0,M11.1.0", "32012c"},
                          {"UTC", "UTC0", "3100"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("TZ", c.tz, 1);
        // Makes the C library take up the new TZ before the node works out its offset.
        tzset();
        request("0104 0005400c 0c02002710 1977");
        EXPECT_EQ(toHex(replyApdu()), toHex(hex(std::string("30400c 0c02002710 1977 3e") + c.offset + "3f")));
    }
    // TZ belongs to the whole process, so later tests would inherit the last zone. The loop uses
    // no assertion that returns early, which means this point is reached even after a mismatch.
    if (before) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        // An empty TZ is not the same as none, so a variable that was absent is removed again.
        unsetenv("TZ");
    }
    tzset();
}

// Both cases carry the same bytes and differ only in the link address they are sent to, so the
// choice between broadcast and unicast has to come from how the frame arrived.
TEST_F(BacnetServiceTest, IAmGoesWhereTheWhoIsCameFrom) {
    struct Case {
        const char* name;
        bool broadcast;
    };
    for (const Case& c : {Case{"broadcast Who-Is", true}, Case{"unicast Who-Is", false}}) {
        SCOPED_TRACE(c.name);
        if (c.broadcast) {
            requestBroadcast("0100 1008");
        } else {
            request("0100 1008");
        }
        auto f = reply();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->broadcast, c.broadcast);
    }
}

TEST_F(BacnetServiceTest, EverySegmentedConfirmedRequestIsAborted) {
    // WriteProperty and an unknown service, both segmented: the dispatcher answers before any handler.
    for (const char* service : {"0f", "63"}) {
        SCOPED_TRACE(service);
        // The 08 marks the request as segmented; 09 is the invoke identifier, and 0001 the
        // sequence number and window size. Neither service has a handler, so unsegmented they
        // would be rejected with reason 9. Here the abort with reason 4, segmentation not
        // supported, comes first.
        request(std::string("0104 0875090001") + service + "0c02002710194b");
        EXPECT_EQ(toHex(replyApdu()), "710904");
    }
}

// The property identifiers of a ReadPropertyMultiple acknowledgement, and whether each carried a value.
std::vector<std::pair<uint32_t, bool>> resultsOf(std::span<const uint8_t> apdu) {
    // Walks the first object of the acknowledgement: header, object identifier in tag 0, then
    // inside tag 1 a property identifier and its value or error, repeated to the closing tag.
    // Array indexes are not looked for, so the request must not name one.
    std::vector<std::pair<uint32_t, bool>> out;
    auto h = decodeApduHeader(apdu);
    EXPECT_TRUE(h && h->type == PDU_TYPE_COMPLEX_ACK);
    // The expectation above records the failure but does not stop, and the header is read next.
    if (!h) return out;
    Reader r(apdu.subspan(h->header_len));
    EXPECT_TRUE(decodeCtx<ObjectId>(r, 0).has_value());
    EXPECT_TRUE(r.readOpening(1));
    while (!r.atEnd() && !r.nextIsClosing(1)) {
        auto property = decodeCtx<uint64_t>(r, 2);
        if (!property) {
            ADD_FAILURE() << "no property identifier at " << r.offset();
            return out;
        }
        // Tag 4 encloses a value; an error comes in tag 5. This has to be asked before skipElement
        // moves past the element.
        const bool value = r.nextIsOpening(4);
        if (!r.skipElement()) {
            ADD_FAILURE() << "result not closed";
            return out;
        }
        out.emplace_back(static_cast<uint32_t>(*property), value);
    }
    return out;
}

std::vector<std::pair<uint32_t, bool>> allValues(std::initializer_list<uint32_t> props) {
    std::vector<std::pair<uint32_t, bool>> out;
    for (auto p : props) out.emplace_back(p, true);
    return out;
}

TEST_F(BacnetServiceTest, ReadPropertyMultipleExpandsAllRequiredAndOptional) {
    // The Device's property lists, in their order; Property_List follows the required ones.
    const auto required = allValues(
        {75, 77, 79, 112, 121, 120, 70, 44, 12, 98, 139, 97, 96, 76, 62, 107, 11, 73, 30, 155, 371});
    // The order counts as well as the content, since the result is compared as a list.
    const auto optional = allValues({64, 63, 28, 57, 119, 56, 24, 58, 152, 372, 203, 196});
    struct Case {
        const char* name;
        const char* property;
        std::vector<std::pair<uint32_t, bool>> want;
    };
    auto all = required;
    all.insert(all.end(), optional.begin(), optional.end());
    // The special property identifiers in hexadecimal: 08 is ALL, 69 is 105 for REQUIRED and 50 is
    // 80 for OPTIONAL.
    const Case cases[] = {{"ALL", "08", all}, {"REQUIRED", "69", required}, {"OPTIONAL", "50", optional}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request(std::string("0104 0005200e 0c023fffff 1e 09") + c.property + " 1f");
        EXPECT_EQ(resultsOf(replyApdu()), c.want);
    }
}

// In 0180 12, 80 marks a network layer message and 12 asks for the network number. The node stays
// silent until it has a number, and also when the question carries a source network, here 7.
TEST_F(BacnetServiceTest, NetworkNumberIsAnsweredOnlyWhenKnownAndAskedLocally) {
    request("0180 12");
    EXPECT_FALSE(reply().has_value());

    npdu_network_number_set(5);
    npdu_network_number_status_set(1);
    request("0180 12");
    auto f = reply();
    ASSERT_TRUE(f.has_value());
    // Message 13 gives network 5, and the last byte, 01, says that the number is configured.
    EXPECT_EQ(toHex(f->npdu), "018013000501");
    // The answer is broadcast although the question came to the node alone.
    EXPECT_TRUE(f->broadcast);

    request("0188 0007 01 09 12");  // asked from behind a router
    EXPECT_FALSE(reply().has_value());
}

// Message 13 announces network 9, with 00 for a learnt number. A node without a configured number
// adopts it; once 5 is set with status 1, the same announcement changes nothing.
TEST_F(BacnetServiceTest, NetworkNumberIsLearntUnlessConfigured) {
    request("0180 13 0009 00");
    EXPECT_EQ(npdu_network_number(), 9);

    npdu_network_number_set(5);
    npdu_network_number_status_set(1);
    request("0180 13 0009 00");
    EXPECT_EQ(npdu_network_number(), 5);
}

TEST_F(BacnetServiceTest, IAmRouterToNetworkListsTheNetworks) {
    // The list ends at -1, which must not appear in the message.
    const int networks[] = {7, 300, -1};
    Send_I_Am_Router_To_Network(networks);
    auto f = reply();
    ASSERT_TRUE(f.has_value());
    // The two pieces join to 0180 01 0007 012c: message type 01, then networks 7 and 300 in two
    // bytes each.
    EXPECT_EQ(toHex(f->npdu),
              "01800100070"
              "12c");
    EXPECT_TRUE(f->broadcast);
}

// At the error level the info line is dropped, while debug_printf_stderr prints without regard to
// the level. The second comparison repeats the first lines because the output builds up.
TEST_F(BacnetServiceTest, DebugPrintFollowsTheLevel) {
    debug_level_set(BACNET_DEBUG_ERROR);
    debugOutput_.clear();
    debug_printf(BACNET_DEBUG_INFO, "info %d\n", 1);
    debug_printf(BACNET_DEBUG_ERROR, "error %d\n", 2);
    debug_printf_stderr("always %d\n", 3);
    EXPECT_EQ(debugOutput_, "error 2\nalways 3\n");
    debug_level_set(BACNET_DEBUG_DEBUG);
    debug_printf(BACNET_DEBUG_DEBUG, "debug\n");
    EXPECT_EQ(debugOutput_, "error 2\nalways 3\ndebug\n");
}

// The harness relies on this same reset before and after each test to keep handlers, device number
// and link from leaking into the next one. TearDown runs it once more here, so it has to bear
// being repeated.
TEST_F(BacnetServiceTest, ResetForgetsHandlersAndDevice) {
    StackContext::Instance().reset();
    EXPECT_FALSE(apdu_service_supported_confirmed(SERVICE_CONFIRMED_READ_PROPERTY));
    EXPECT_EQ(Device_Object_Instance_Number(), 260001u);
    EXPECT_EQ(datalink_get(), nullptr);
}

// An object type that a later module plugs into the table: two objects, one property of its own.
namespace plug {
// The gap between 3 and 7 keeps index and instance apart, so mixing them up would show in the
// replies.
uint32_t instances[] = {3, 7};
unsigned count() { return 2; }
// Past the end it returns a number far above the largest BACnet instance, so it cannot be taken
// for an object.
uint32_t indexToInstance(unsigned i) { return i < 2 ? instances[i] : 4294967295u; }
bool valid(uint32_t instance) { return instance == 3 || instance == 7; }
// Both lists end at -1. Property 28 is listed as optional although read has no case for it, which
// gives the test a property that is listed but answers with an error.
const int kRequired[] = {75, 77, 79, 85, -1};
const int kOptional[] = {28, -1};
// A caller may pass null for a list it does not want. The third list is set to null because this
// type has no properties of that kind.
void lists(const int** r, const int** o, const int** p) {
    if (r) *r = kRequired;
    if (o) *o = kOptional;
    if (p) *p = nullptr;
}
int read(BACNET_READ_PROPERTY_DATA* rp) {
    Writer w = rp_writer(rp);
    switch (rp->object_property) {
        case PROP_PRESENT_VALUE:
            encodeAppReal(w, 21.5f);
            break;
        case PROP_OBJECT_NAME:
            encodeAppCharacterString(w, CharacterString{0, "AI"});
            break;
        // Object identifier, object type and property list have no case either, yet the test gets
        // values for them, so they are answered before this function is asked.
        default:
            return rp_error(rp, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    return rp_finish(rp, w);
}
// Counts the calls of init. It outlives a single test, so the test sets it to 0 before use.
int inits = 0;
void init() { ++inits; }
}  // namespace plug

// Four hundred objects: an Object_List of 2,000 bytes, more than any APDU carries.
namespace many {
unsigned count() { return 400; }
// Index 0 is instance 1 and index 399 is instance 400, the same range that valid accepts.
uint32_t indexToInstance(unsigned i) { return i + 1; }
bool valid(uint32_t instance) { return instance >= 1 && instance <= 400; }
}  // namespace many

TEST_F(BacnetServiceTest, ObjectTypesPlugIntoTheTable) {
    object_functions_t table[3];
    // The built-in Device entry is copied in, so that the node can still answer for its own Device
    // object.
    table[0] = *Device_Objects_Find_Functions(OBJECT_DEVICE);
    table[1].Object_Type = OBJECT_ANALOG_INPUT;
    table[1].Object_Init = plug::init;
    table[1].Object_Count = plug::count;
    table[1].Object_Index_To_Instance = plug::indexToInstance;
    table[1].Object_Valid_Instance = plug::valid;
    table[1].Object_Read_Property = plug::read;
    table[1].Object_RPM_List = plug::lists;
    // The entry with MAX_OBJECT_TYPE marks the end of the table.
    table[2].Object_Type = static_cast<BACNET_OBJECT_TYPE>(MAX_OBJECT_TYPE);
    plug::inits = 0;
    Device_Init(table);
    Device_Set_Object_Instance_Number(10000);
    EXPECT_EQ(plug::inits, 1);

    request("0104 0005300c 0c02002710 194c");
    EXPECT_EQ(toHex(replyApdu()),
              toHex(hex("30300c 0c02002710 194c 3e c402002710 c400000003 c400000007 3f")));

    request("0104 0005310c 0c00000007 1a0173");
    // Property_List names 85 and 28 but leaves out 75, 77, 79 and itself, although these can be
    // read.
    EXPECT_EQ(toHex(replyApdu()), toHex(hex("30310c 0c00000007 1a0173 3e 9155 911c 3f")));

    request("0104 0005320e 0c00000003 1e 0908 1f");
    // Property 371 comes between the required and the optional ones, and 28 carries an error in
    // place of a value.
    EXPECT_EQ(resultsOf(replyApdu()),
              (std::vector<std::pair<uint32_t, bool>>{
                  {75, true}, {77, true}, {79, true}, {85, true}, {371, true}, {28, false}}));

    // Instance 4 lies between the two objects, so it passes only if the type is asked about the
    // exact instance. The answer is error 1/31, unknown object.
    request("0104 0005330c 0c00000004 1955");
    EXPECT_EQ(toHex(replyApdu()), "50330c9101911f");
    // The table is local to this test, so the stack is taken off it before it goes out of scope.
    Device_Object_Table_Set(nullptr);
}

// With the Device itself the list has 401 entries of 5 bytes, 2005 in all against an APDU of 1476.
// Both read services must abort with reason 4 and never send a shortened list.
TEST_F(BacnetServiceTest, ValuesLargerThanAnyApduAreAbortedNotCut) {
    object_functions_t table[3];
    table[0] = *Device_Objects_Find_Functions(OBJECT_DEVICE);
    table[1].Object_Type = OBJECT_BINARY_VALUE;
    table[1].Object_Count = many::count;
    table[1].Object_Index_To_Instance = many::indexToInstance;
    table[1].Object_Valid_Instance = many::valid;
    table[2].Object_Type = static_cast<BACNET_OBJECT_TYPE>(MAX_OBJECT_TYPE);
    Device_Init(table);
    Device_Set_Object_Instance_Number(10000);

    request("0104 0005340c 0c02002710 194c");
    EXPECT_EQ(toHex(replyApdu()), "713404");
    request("0104 0005350e 0c02002710 1e 094c 1f");
    EXPECT_EQ(toHex(replyApdu()), "713504");
    // Its elements one by one still fit.
    request("0104 0005360c 0c02002710 194c 2a0191");
    // Element 401 (0191) is the last one. The Device takes element 1, so this is binary value 400,
    // written as c401400190.
    EXPECT_EQ(toHex(replyApdu()), toHex(hex("30360c 0c02002710 194c 2a0191 3e c401400190 3f")));
    request("0104 0005370c 0c02002710 194c 2900");
    // Element 0 is the number of entries, 401, and not an object.
    EXPECT_EQ(toHex(replyApdu()), toHex(hex("30370c 0c02002710 194c 2900 3e 220191 3f")));
    Device_Object_Table_Set(nullptr);
}

}  // namespace
}  // namespace bacnet
