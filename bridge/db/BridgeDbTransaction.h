#pragma once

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

private:
    friend class BridgeDbManager;
    BridgeDbTransaction() = default;
};

}  // namespace qim::bridge::db
