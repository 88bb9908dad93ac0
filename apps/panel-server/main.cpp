#include "apps/panel-server/shell/PanelServerMain.h"
#include "foundation/sys/StandardDescriptors.h"

int main() {
    qim::foundation::StandardDescriptors::Reserve();
    return qim::panel::RunPanelServer();
}
