/*
 * Counts the holds of each holder in a shared map under a mutex: take raises the count, and the
 * destructor of the object it returns lowers it.
 */
#include "apps/panel-server/shell/ExportHolds.h"

#include <utility>

namespace qim::panel {

namespace {

// Gives its place back when the answer holding it is gone.
template <class State>
struct Hold {
    Hold(std::shared_ptr<State> s, std::string h) : state(std::move(s)), holder(std::move(h)) {}
    ~Hold() {
        const std::lock_guard lock(state->mutex);
        // The last hold erases its entry, so the map does not grow with holders that have
        // finished.
        if (const auto it = state->held.find(holder); it != state->held.end() && --it->second == 0) {
            state->held.erase(it);
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    const std::shared_ptr<State> state;
    const std::string holder;
};

}  // namespace

std::shared_ptr<const void> ExportHolds::take(const std::string& holder) {
    {
        const std::lock_guard lock(state_->mutex);
        auto& held = state_->held[holder];
        // With perHolder_ 2, a third take finds 2 and changes nothing.
        if (held >= perHolder_) {
            return nullptr;
        }
        ++held;
    }
    return std::make_shared<const Hold<State>>(state_, holder);
}

}  // namespace qim::panel
