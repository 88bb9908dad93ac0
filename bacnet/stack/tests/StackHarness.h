#pragma once

// A node on the library served over an in-memory link, and a client end that sends it raw frames.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/tests/Hex.h"

namespace bacnet::testing {

inline void registerPartOneHandlers() {
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_IS, handler_who_is);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROPERTY, handler_read_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, handler_read_property_multiple);
    apdu_set_unrecognized_service_handler_handler(handler_unrecognized_service);
}

class StackHarness : public ::testing::Test {
protected:
    void SetUp() override {
        StackContext::Instance().reset();
        debug_sink_set([this](std::string_view line) { debugOutput_ += line; });
        auto [server, client] = MemoryDatalink::CreatePair(1, 2);
        client_ = client;
        datalink_set(server);
        Device_Init(nullptr);
        Device_Set_Object_Instance_Number(10000);
        registerPartOneHandlers();
    }
    void TearDown() override { StackContext::Instance().reset(); }

    // Sends an NPDU (header and APDU, as hexadecimal text) from the client and lets the node handle it.
    void request(const std::string& npdu) {
        const auto bytes = hex(npdu);
        client_->sendPdu(serverAddress(), bytes);
        serveOne();
    }
    // The same sent as a local broadcast.
    void requestBroadcast(const std::string& npdu) {
        const auto bytes = hex(npdu);
        client_->sendPdu(BacnetAddress{}, bytes);
        serveOne();
    }
    void serveOne() {
        BacnetAddress src;
        uint8_t buf[MAX_PDU];
        const uint16_t n = datalink_receive(&src, buf, sizeof buf, 1000);
        ASSERT_GT(n, 0) << "nothing arrived at the node";
        npdu_handler(&src, buf, n);
    }
    // The next frame the node sent, within a short bound.
    std::optional<MemoryDatalink::Frame> reply() {
        MemoryDatalink::Frame f;
        if (!client_->takeFrame(f, std::chrono::milliseconds(200))) {
            return std::nullopt;
        }
        return f;
    }
    // The APDU of the next frame, after its network header.
    std::vector<uint8_t> replyApdu(BacnetAddress* dest = nullptr) {
        auto f = reply();
        if (!f) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        BacnetAddress d;
        const int n =
            bacnet_npdu_decode(f->npdu.data(), static_cast<uint16_t>(f->npdu.size()), &d, nullptr, nullptr);
        if (n < 0) {
            ADD_FAILURE() << "malformed reply " << toHex(f->npdu);
            return {};
        }
        if (dest) *dest = d;
        return std::vector<uint8_t>(f->npdu.begin() + n, f->npdu.end());
    }
    static BacnetAddress serverAddress() {
        BacnetAddress a;
        a.mac_len = 1;
        a.mac[0] = 1;
        return a;
    }

    std::shared_ptr<MemoryDatalink> client_;
    std::string debugOutput_;
};

}  // namespace bacnet::testing
