#include "apps/panel-server/shell/PanelServerMain.h"

int main() { return qim::panel::RunPanelServer(); }
