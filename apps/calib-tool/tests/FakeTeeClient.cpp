// A TEE client for the test build of calib-tool: each call answers what the test asked for in
// FAKE_TEEC_RESULTS ("open=0xffff000c:3,invoke=0xffff0006:4": result and origin per call, success
// otherwise) and appends one line describing the call to the file named by FAKE_TEEC_RECORD.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

#include "apps/calib-tool/tee/tee_client_api.h"

namespace {

struct Answer {
    TEEC_Result result = TEEC_SUCCESS;
    uint32_t origin = TEEC_ORIGIN_API;
};

// Walks the comma-separated items and skips those for other calls. The loop does not stop at a
// match, so the last item for a call wins. For "open=0xffff000c:3" the value is "0xffff000c:3"
// with its colon at 10, giving result 0xffff000c and origin 3.
Answer AnswerFor(const std::string& call) {
    const char* spec = std::getenv("FAKE_TEEC_RESULTS");
    Answer answer;
    if (spec == nullptr) {
        return answer;
    }
    std::stringstream items(spec);
    for (std::string item; std::getline(items, item, ',');) {
        const auto equals = item.find('=');
        if (equals == std::string::npos || item.substr(0, equals) != call) {
            continue;
        }
        const std::string value = item.substr(equals + 1);
        const auto colon = value.find(':');
        // Base 0 lets stoul accept the 0x prefix. Without a colon the position is npos, so substr
        // takes the whole value and the origin keeps its default.
        answer.result = static_cast<TEEC_Result>(std::stoul(value.substr(0, colon), nullptr, 0));
        if (colon != std::string::npos) {
            answer.origin = static_cast<uint32_t>(std::stoul(value.substr(colon + 1), nullptr, 0));
        }
    }
    return answer;
}

// The file is opened, appended to and closed for each line, so the lines already written survive
// however the tool ends.
void Record(const std::string& line) {
    if (const char* file = std::getenv("FAKE_TEEC_RECORD")) {
        std::ofstream(file, std::ios::app) << line << "\n";
    }
}

std::string Hex(const uint8_t* bytes, size_t n) {
    std::ostringstream text;
    for (size_t i = 0; i < n; ++i) {
        // The cast prints a number where uint8_t would print a character. The width holds for one
        // output only and is set again for each byte: 0x0b becomes "0b".
        text << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(bytes[i]);
    }
    return text.str();
}

}  // namespace

extern "C" {

TEEC_Result TEEC_InitializeContext(const char* name, TEEC_Context* context) {
    Record(std::string("InitializeContext name=") + (name == nullptr ? "null" : name));
    // A stand-alone number, not an open descriptor: FinalizeContext here only records and closes
    // nothing.
    context->fd = 100;
    return AnswerFor("init").result;
}

void TEEC_FinalizeContext(TEEC_Context*) { Record("FinalizeContext"); }

TEEC_Result TEEC_OpenSession(TEEC_Context*, TEEC_Session* session, const TEEC_UUID* uuid, uint32_t method,
                             const void* data, TEEC_Operation* operation, uint32_t* origin) {
    std::ostringstream line;
    // Builds the usual 8-4-4-4-12 UUID form. Hex and the zero fill persist through the line while
    // each width must be repeated; std::dec then returns the login method to decimal.
    line << "OpenSession uuid=" << std::hex << std::setw(8) << std::setfill('0') << uuid->timeLow << "-"
         << std::setw(4) << uuid->timeMid << "-" << std::setw(4) << uuid->timeHiAndVersion << "-"
         << Hex(uuid->clockSeqAndNode, 2) << "-" << Hex(uuid->clockSeqAndNode + 2, 6) << std::dec
         << " login=" << method << " data=" << (data == nullptr ? "null" : "set")
         << " operation=" << (operation == nullptr ? "null" : "set");
    Record(line.str());
    // Filled in even when the answer is a failure; InvokeCommand prints it back, so the record
    // shows which session was used.
    session->session_id = 7;
    const Answer answer = AnswerFor("open");
    *origin = answer.origin;
    return answer.result;
}

void TEEC_CloseSession(TEEC_Session*) { Record("CloseSession"); }

TEEC_Result TEEC_InvokeCommand(TEEC_Session* session, uint32_t command, TEEC_Operation* operation,
                               uint32_t* origin) {
    std::ostringstream line;
    // The operation is read without a null check, so callers must pass one even when it carries no
    // parameters. Its types are printed packed, four bits each: a TEEC_VALUE_INPUT in the second
    // place alone reads 0x10.
    line << "InvokeCommand session=" << session->session_id << " command=" << command << " types=0x"
         << std::hex << operation->paramTypes;
    Record(line.str());
    const Answer answer = AnswerFor("invoke");
    *origin = answer.origin;
    return answer.result;
}

}  // extern "C"
