#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qim::panel {

// How many export files each holder (a token) has on the data partition at once: a hold lives as long as
// the answer that sends its file, and a holder at its bound gets none.
class ExportHolds {
public:
    explicit ExportHolds(std::size_t perHolder) : perHolder_(perHolder) {}
    ExportHolds(const ExportHolds&) = delete;
    ExportHolds& operator=(const ExportHolds&) = delete;

    // A hold for one more file of the holder's, or null when it has perHolder already.
    std::shared_ptr<const void> take(const std::string& holder);
    std::size_t perHolder() const { return perHolder_; }

    // What the holds share (public for them only).
    struct State {
        std::mutex mutex;
        std::map<std::string, std::size_t> held;
    };

private:
    const std::size_t perHolder_;
    // Shared with the holds, which an answer may keep past the service's end.
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qim::panel
