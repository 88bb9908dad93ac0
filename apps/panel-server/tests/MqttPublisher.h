/*
 * Opens an MQTT connection for tests in the constructor, runs it on libmosquitto's own thread
 * until the destructor ends it, and needs callers to check connected() before publish(), because
 * client_ is null when it could not be created.
 */
#pragma once

#include <mosquitto.h>

#include <string>

namespace qim::panel::testing {

// One connection to the broker that publishes at QoS 0 and waits until its queue is out.
class Publisher {
public:
    explicit Publisher(int port) {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, nullptr);
        connected_ = client_ != nullptr &&
                     mosquitto_connect(client_, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
                     mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
    }
    ~Publisher() {
        if (client_ != nullptr) {
            // The disconnect comes first because mosquitto_loop_stop without force joins the
            // network thread, which ends only after a disconnect; the client is destroyed once
            // that thread is gone.
            mosquitto_disconnect(client_);
            mosquitto_loop_stop(client_, false);
            mosquitto_destroy(client_);
        }
        mosquitto_lib_cleanup();
    }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    bool connected() const { return connected_; }
    bool publish(const std::string& topic, const std::string& bytes) const {
        return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(bytes.size()),
                                 bytes.data(), 0, false) == MOSQ_ERR_SUCCESS;
    }

private:
    mosquitto* client_ = nullptr;
    bool connected_ = false;
};

}  // namespace qim::panel::testing
