#pragma once

#include <cstdint>

namespace qim::bridge::db {

class BridgeDbManager;

// Proof that the caller runs inside one of the register store's transactions. The store's writes take
// it, so none can run outside a transaction, and only BridgeDbManager::protectMultipleRequest makes
// one: a request body that forgets its transaction does not compile.
class BridgeDbTransaction {
public:
    ~BridgeDbTransaction() = default;
    BridgeDbTransaction(const BridgeDbTransaction&) = delete;
    BridgeDbTransaction& operator=(const BridgeDbTransaction&) = delete;

    // Which of the manager's transactions this is: no two of one manager share it, so what a request
    // wrote can be told apart from what an earlier, possibly rolled-back one wrote.
    std::uint64_t serial() const { return serial_; }

private:
    friend class BridgeDbManager;
    explicit BridgeDbTransaction(std::uint64_t serial) : serial_(serial) {}

    std::uint64_t serial_;
};

}  // namespace qim::bridge::db
