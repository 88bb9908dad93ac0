#pragma once

namespace qim::panel {

// The whole life of panel-server: start-up, readiness, the wait for a stop, the server's stop. Exit
// status 0 after a stop by signal, 1 when the web server's run ended by itself (a port that cannot be
// bound) or could not be watched.
int RunPanelServer();

}  // namespace qim::panel
