#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/model/RegisterModel.h"
#include "bridge/model/RegisterValue.h"

namespace qim::bridge::db {

// The state of the store file as one connection sees it: the file's data_version moves with every
// other connection's commit, the connection's total change count with every row it writes itself.
struct StoreStamp {
    const void* connection = nullptr;
    std::int64_t dataVersion = 0;
    std::int64_t totalChanges = 0;

    bool operator==(const StoreStamp&) const = default;
};

// What the uplink intake last read and wrote of each sensor's uplink registers, so that an uplink need
// not read them again. It holds only while nothing but the intake has written: any other write, by
// another program or by another request of this connection, moves the stamp and empties the view. The
// intake's own writes are kept only once it confirms its commit; a rolled-back request leaves them
// unconfirmed and the view is emptied at its next use. Not tied to a connection's lock: every member
// takes the view's own.
class UplinkRegsView {
public:
    using RegList = std::vector<model::RegisterModel>;
    using Updates = std::vector<std::pair<std::int64_t, model::RegisterDbValue>>;

    // The sensor's registers as last kept, when the stamp (taken at the start of the read, inside the
    // request's transaction) is the one the view was left with and the writes it holds are committed or
    // are the request's own (several uplinks stored in one transaction); false otherwise, the view then
    // emptied. request names the transaction (BridgeDbTransaction::serial).
    bool find(const StoreStamp& now, std::uint64_t request, const std::string& devEui, RegList& out) {
        std::lock_guard lock(mutex_);
        if ((!confirmed_ && request != writer_) || now != stamp_) {
            byDevice_.clear();
            stamp_ = now;
            confirmed_ = true;
            return false;
        }
        const auto found = byDevice_.find(devEui);
        if (found == byDevice_.end()) {
            return false;
        }
        out = found->second;
        return true;
    }

    // The registers as read in the request that just called find.
    void keep(const std::string& devEui, const RegList& regs) {
        std::lock_guard lock(mutex_);
        byDevice_[devEui] = regs;
    }

    // The values the request wrote, and the change count after its last write; the result names the
    // writes of the request so far for confirmWritten.
    std::uint64_t written(std::uint64_t request, const std::string& devEui, const Updates& updates,
                          std::int64_t totalChanges) {
        std::lock_guard lock(mutex_);
        confirmed_ = false;
        writer_ = request;
        stamp_.totalChanges = totalChanges;
        const auto found = byDevice_.find(devEui);
        if (found != byDevice_.end() && !applyWritten(found->second, updates)) {
            byDevice_.erase(found);
        }
        return ++generation_;
    }

    // The request's transaction is committed: its writes stand (those up to the token's; a later write
    // keeps the view unconfirmed).
    void confirmWritten(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        if (token == generation_) {
            confirmed_ = true;
        }
    }

private:
    // The written values as a read of the file would give them back; false when one is stored in a
    // form other than its type's own (the sensor is then read again rather than converted here).
    static bool applyWritten(RegList& regs, const Updates& updates) {
        for (const auto& [id, value] : updates) {
            for (auto& reg : regs) {
                if (reg.getId() != id) {
                    continue;
                }
                const auto type = reg.getValue().getType();
                if (type.value() == model::ValueType::BOOL && std::holds_alternative<std::int32_t>(value)) {
                    reg.setValue(model::RegisterValue(std::get<std::int32_t>(value) != 0));
                } else if (type.value() == model::ValueType::NUMBER &&
                           std::holds_alternative<double>(value)) {
                    reg.setValue(model::RegisterValue(std::get<double>(value)));
                } else if (type.value() == model::ValueType::STRING &&
                           std::holds_alternative<std::string>(value)) {
                    reg.setValue(model::RegisterValue(std::get<std::string>(value)));
                } else {
                    return false;
                }
            }
        }
        return true;
    }

    std::mutex mutex_;
    StoreStamp stamp_;
    bool confirmed_ = false;
    std::uint64_t writer_ = 0;  // the request of the unconfirmed writes
    std::uint64_t generation_ = 0;
    std::unordered_map<std::string, RegList> byDevice_;
};

}  // namespace qim::bridge::db
