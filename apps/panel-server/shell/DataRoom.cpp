/*
 * Keeps, per device number, the bytes promised to writers but not yet written, and measures each
 * request against the free space less that sum. reserve adds to the sum and hands out a Grant,
 * settle takes written bytes off it, and the Grant's end returns the rest. One mutex guards the
 * sums and the grants' remaining bytes; a Grant refers back to its DataRoom, which must outlive
 * it.
 */
#include "apps/panel-server/shell/DataRoom.h"

#include <algorithm>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace qim::panel {

namespace {

std::optional<std::uint64_t> StatvfsFree(const std::string& folder) {
    struct statvfs partition {};
    if (::statvfs(folder.c_str(), &partition) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(partition.f_bavail) * partition.f_frsize;
}

}  // namespace

DataRoom::DataRoom(FreeReading free) : free_(free ? std::move(free) : FreeReading(StatvfsFree)) {}

DataRoom::Grant::Grant(DataRoom& room, std::uint64_t device, std::uint64_t bytes)
    : room_(room), device_(device), bytes_(bytes) {}

DataRoom::Grant::~Grant() { room_.giveBack(device_, bytes_); }

void DataRoom::Grant::settle(std::uint64_t written) {
    const std::lock_guard lock(room_.mutex_);
    written = std::min(written, bytes_);
    bytes_ -= written;
    auto& held = room_.held_[device_];
    held -= std::min(held, written);
}

std::uint64_t DataRoom::Grant::held() const {
    const std::lock_guard lock(room_.mutex_);
    return bytes_;
}

void DataRoom::giveBack(std::uint64_t device, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    auto& held = held_[device];
    held -= std::min(held, bytes);
}

std::optional<std::uint64_t> DataRoom::roomLocked(const std::string& folder, bool forStore,
                                                  std::uint64_t& device) {
    struct stat where {};
    const auto free = free_(folder);
    if (!free || ::stat(folder.c_str(), &where) != 0) {
        return std::nullopt;
    }
    device = static_cast<std::uint64_t>(where.st_dev);
    // With 10 MiB free and 3 MiB held, an ordinary writer gets 10 - (3 + 4) = 3 MiB and a store's
    // writer 7. The comparison below keeps the unsigned subtraction from wrapping.
    const std::uint64_t kept = held_[device] + (forStore ? 0 : kStoreMargin);
    return *free > kept ? *free - kept : 0;
}

std::optional<std::uint64_t> DataRoom::room(const std::string& folder, bool forStore) {
    const std::lock_guard lock(mutex_);
    std::uint64_t device = 0;
    return roomLocked(folder, forStore, device);
}

bool DataRoom::ended(std::shared_ptr<Grant>& grant, const std::string& folder, std::uint64_t written) {
    const std::uint64_t held = grant ? grant->held() : 0;
    // Dropped before room is asked: a last reference gives back its unsettled bytes, which would
    // otherwise count against this writer, and giveBack locks mutex_ itself.
    grant.reset();
    return written <= held || room(folder).value_or(0) > 0;
}

std::shared_ptr<DataRoom::Grant> DataRoom::reserve(const std::string& folder, std::uint64_t bytes,
                                                   std::optional<std::uint64_t>& room, bool forStore) {
    const std::lock_guard lock(mutex_);
    std::uint64_t device = 0;
    room = roomLocked(folder, forStore, device);
    if (!room || bytes > *room) {
        return nullptr;
    }
    held_[device] += bytes;
    return std::shared_ptr<Grant>(new Grant(*this, device, bytes));
}

}  // namespace qim::panel
