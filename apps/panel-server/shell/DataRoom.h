#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qim::panel {

// The one account of the room on the data partition that every writer of panel-server asks before it
// writes: a firmware upload its declared length, a sensors replace its room need, an export file and the
// logs bundle what they may take. A grant holds its bytes until they are written (then they show in the
// partition's free space) or the grant is gone, so that writers at once never pass the room together.
// Every writer but the stores keeps kStoreMargin free for the stores' own writes (the register store's
// write-ahead log, the uplinks an import meets). Each partition (by the folder a writer names) has its
// own account.
class DataRoom {
public:
    // What the stores keep free beside the other writers.
    static constexpr std::uint64_t kStoreMargin = 4 * 1024 * 1024;

    // The bytes free for an unprivileged writer on the partition of a folder, none when unreadable
    // (statvfs, unless given: a test's small partition).
    using FreeReading = std::function<std::optional<std::uint64_t>(const std::string& folder)>;
    explicit DataRoom(FreeReading free = {});
    DataRoom(const DataRoom&) = delete;
    DataRoom& operator=(const DataRoom&) = delete;

    // Bytes held for a writer; given back as they are written (settle) and whole once it is gone.
    class Grant {
    public:
        ~Grant();
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;
        // Bytes now written (on the partition, in its free space): no longer held.
        void settle(std::uint64_t written);
        std::uint64_t held() const;

    private:
        friend class DataRoom;
        Grant(DataRoom& room, std::uint64_t device, std::uint64_t bytes);
        DataRoom& room_;
        const std::uint64_t device_;
        std::uint64_t bytes_;
    };

    // Holds bytes on the folder's partition, or null when they do not fit: room then says what may be
    // written there, none when the partition's free space cannot be read. A store's writer may use the
    // stores' margin too.
    std::shared_ptr<Grant> reserve(const std::string& folder, std::uint64_t bytes,
                                   std::optional<std::uint64_t>& room, bool forStore = false);
    // What a writer may still take on the folder's partition; none when it cannot be read.
    std::optional<std::uint64_t> room(const std::string& folder, bool forStore = false);
    // The end of a write whose length was only estimated by its grant: the grant is given back (the
    // written bytes are on the partition); false when it wrote more than it held and the partition has
    // no room left beside the stores' margin, the writer then dropping what it wrote.
    bool ended(std::shared_ptr<Grant>& grant, const std::string& folder, std::uint64_t written);

private:
    std::optional<std::uint64_t> roomLocked(const std::string& folder, bool forStore, std::uint64_t& device);
    void giveBack(std::uint64_t device, std::uint64_t bytes);

    FreeReading free_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::uint64_t> held_;  // by the partition's device number
};

}  // namespace qim::panel
