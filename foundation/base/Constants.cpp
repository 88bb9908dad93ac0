/*
 * Builds the appliance's paths anew on each call, so a root changed through FsRoot shows in the
 * next call but not in a string returned earlier. A composed path passes through FsRoot::Under
 * once, in the function it is built on, so the root is never prefixed twice.
 */
#include "foundation/base/Constants.h"

#include "foundation/base/FsRoot.h"

namespace qim::foundation::constants {

std::string DataDirectory() { return FsRoot::Under("//mnt/data"); }
std::string SharedDataDirectory() { return FsRoot::Under("//share/tavrin"); }
std::string ProgramDirectory() { return FsRoot::Under("//usr/bin"); }
std::string SystemConfigDirectory() { return FsRoot::Under("//etc"); }

std::string BridgeDbFolder() { return DataDirectory() + "/bridges"; }
std::string ConfDbFolder() { return DataDirectory() + "/conf"; }
std::string SharedProfilesFolder() { return SharedDataDirectory() + "/mapping"; }
std::string AuthenticationFolder() { return SharedDataDirectory() + "/authentication"; }
std::string InterfaceAddressFile() {
    // The folder already ends in a slash, so the interface name follows directly:
    // "/sys/class/net/" + "end0" + "/address".
    return SysClassNetFolder() + std::string(kEthernetInterfaceName) + "/address";
}
std::string SoftwareRevisionFile() { return SystemConfigDirectory() + "/swrev"; }

std::string LockFolder() { return FsRoot::Under("/tmp/"); }
std::string SysClassNetFolder() { return FsRoot::Under("/sys/class/net/"); }
std::string SysClassLedsFolder() { return FsRoot::Under("/sys/class/leds/"); }
std::string SerialDevice() { return FsRoot::Under("/dev/ttySTM1"); }
std::string FwEnvConfigFile() { return FsRoot::Under("/etc/fw_env.config"); }
std::string FwEnvConfigMmcFile() { return FsRoot::Under("/etc/fw_env.config.mmc"); }

}  // namespace qim::foundation::constants
