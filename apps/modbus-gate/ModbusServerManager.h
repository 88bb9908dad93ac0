#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "apps/modbus-gate/AbsModbusTransportManager.h"
#include "apps/modbus-gate/ModbusTcpFramer.h"

namespace qim::modbusgate {

// One connected Modbus TCP client, with the bytes of its request still on the way.
struct ModbusTcpClient {
    int socket = -1;
    std::string address;
    ModbusTcpFramer framer;
    std::chrono::steady_clock::time_point lastActivity;
};

// The Modbus TCP server: one thread polls the listening socket, at most kMaxClients clients and a stop
// event. Each client is read without waiting, into its own framer, and every request that completes is
// answered at once. When all places are taken, a new client takes the place of the one idle longest.
// Every unit id is answered.
class ModbusServerManager : public AbsModbusTransportManager {
public:
    static constexpr int kMaxClients = 5;
    static constexpr int kBacklog = 5;

    ModbusServerManager(const logger::LoggerManager& loggers, const foundation::ConfManager& conf,
                        ModbusManager& modbus, ModbusMappingManager& mapping,
                        bridge::core::BridgeEventManager& events);
    ~ModbusServerManager() override;
    ModbusServerManager(const ModbusServerManager&) = delete;
    ModbusServerManager& operator=(const ModbusServerManager&) = delete;

    // Wakes the thread through the stop event; without a thread closes the listening socket.
    void stop() override;

protected:
    const foundation::RConfItem<bool>& getEnabledConfItem() const override;
    bool openTransport() override;
    bool runOnce() override;
    void cleanup() override;

private:
    // One poll pass; false when the thread must stop.
    bool waitForActivity();
    void acceptClient();
    // Closes the client idle longest, making room for the one being accepted.
    void evictIdlest(const std::string& newcomer);
    // False when the client must be closed.
    bool serveClient(ModbusTcpClient& client);
    bool processAdu(const std::uint8_t* buffer, int length);
    void closeClient(ModbusTcpClient& client);
    void wakeUpThread();

    modbus_t* context_ = nullptr;
    int listenSocket_ = -1;
    int stopEvent_ = -1;
    std::vector<ModbusTcpClient> clients_;
    std::vector<pollfd> pollList_;
};

}  // namespace qim::modbusgate
