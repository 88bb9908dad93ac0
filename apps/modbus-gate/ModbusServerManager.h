#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "apps/modbus-gate/AbsModbusTransportManager.h"

namespace qim::modbusgate {

// One connected Modbus TCP client.
struct ModbusTcpClient {
    int socket = -1;
    std::string address;
};

// The Modbus TCP server: one thread polls the listening socket, at most kMaxClients clients and a stop
// event, and serves at most one request per client per pass. Every unit id is answered.
class ModbusServerManager : public AbsModbusTransportManager {
public:
    static constexpr int kMaxClients = 5;
    static constexpr int kBacklog = 5;

    ModbusServerManager(const logger::LoggerManager& loggers, const foundation::ConfManager& conf,
                        ModbusManager& modbus, ModbusMappingManager& mapping,
                        bridge::core::BridgeEventManager& events);
    ~ModbusServerManager() override;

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
