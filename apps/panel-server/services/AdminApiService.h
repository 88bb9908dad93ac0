#pragma once

#include <memory>

#include "apps/panel-server/shell/AbsApiService.h"
#include "apps/panel-server/shell/CommandRunner.h"
#include "apps/panel-server/shell/SystemLogsManager.h"

namespace qim::foundation {
class SystemManager;
}

namespace qim::panel {

class FwUpdateManager;
class TimeManager;

// The administration page: firmware upload and its progress, reboot, the system-log download, the clock
// and the time zone, and the product variant.
class AdminApiService : public AbsApiService {
public:
    explicit AdminApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

    // The whole text is of its kind: a zone of up to 64 letters, digits and "_/+-", a local time in
    // one of the clock command's forms; neither may begin with "-", which the commands would read as
    // an option.
    static bool IsValidTimeZone(const std::string& text);
    static bool IsValidLocalTime(const std::string& text);

private:
    RestResponse firmwareStatus() const;
    RestResponse firmwareUpdate(const HttpRequest& request) const;
    RestResponse reboot(const HttpRequest& request) const;
    RestResponse logs() const;
    // A download's answer once its bundle has ended.
    RestResponse logsAnswer(const std::shared_ptr<const SystemLogsManager::Bundle>& bundle) const;
    // 504 naming the command that did not end within its limit.
    static RestResponse Late(const CommandRunner::Result& run);
    RestResponse getTime() const;
    RestResponse postTime(const HttpRequest& request) const;
    RestResponse timeZones() const;
    RestResponse productVariant(const HttpRequest& request) const;

    FwUpdateManager& fwUpdateManager_;
    SystemLogsManager& systemLogsManager_;
    TimeManager& timeManager_;
};

}  // namespace qim::panel
