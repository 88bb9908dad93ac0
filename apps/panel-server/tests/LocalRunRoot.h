#pragma once

#include <string>
#include <vector>

#include "apps/panel-server/tests/PanelServerFixture.h"

namespace qim::panel::testing {

// The root as scripts/run-local.sh lays it out before panel-server starts: the stand-in ChirpStack seeded
// from scripts/local/seed.json and the sensors stored by gw-local-setup. The server is not started.
class LocalRunRoot : public PanelServerTest {
protected:
    void SetUp() override;

    // Sources scripts/local/panel-server.sh as run-local.sh does, with the helpers it calls: free_port
    // gives the test's port, and the settings it writes with conf_set are stored when store is true.
    // Its output, then "exit <status>".
    std::string runPanelServerHook(bool store) const;

    std::vector<std::string> seeded;  // the seeded DevEUIs, sorted
    std::string setup;                // gw-local-setup's output
};

}  // namespace qim::panel::testing
