#include <malloc.h>

#include "apps/panel-server/shell/PanelServerMain.h"
#include "foundation/sys/StandardDescriptors.h"

namespace {
// The heaps the allocator keeps for the program's threads: each one keeps what its busiest moment took,
// so the connection threads and the route workers share two rather than one each.
constexpr int kArenas = 2;
}  // namespace

int main() {
    // Before any thread: a thread takes its heap at its first allocation.
    ::mallopt(M_ARENA_MAX, kArenas);
    qim::foundation::StandardDescriptors::Reserve();
    return qim::panel::RunPanelServer();
}
