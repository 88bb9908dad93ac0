#pragma once

#include <array>
#include <string>
#include <string_view>

// Program-wide paths, names and words. The roots begin with a double slash, which the operating system
// reads as one; folder constants begin with "/" and are appended to their root without a separator.
// Every path is built under FsRoot, so a test or a local run can move the whole tree.
namespace qim::foundation::constants {

std::string DataDirectory();          // "//mnt/data"
std::string SharedDataDirectory();    // "//share/tavrin"
std::string ProgramDirectory();       // "//usr/bin"
std::string SystemConfigDirectory();  // "//etc"
inline constexpr std::string_view kPathSeparator = "/";

std::string BridgeDbFolder();        // data directory + "/bridges"
std::string ConfDbFolder();          // data directory + "/conf"
std::string SharedProfilesFolder();  // shipped-data directory + "/mapping"
std::string AuthenticationFolder();  // shipped-data directory + "/authentication"
std::string InterfaceAddressFile();  // "/sys/class/net/end0/address"
std::string SoftwareRevisionFile();  // system-configuration directory + "/swrev"

// Fixed operating-system places, under the root like the rest.
std::string LockFolder();          // "/tmp/"
std::string SysClassNetFolder();   // "/sys/class/net/"
std::string SysClassLedsFolder();  // "/sys/class/leds/"
std::string SerialDevice();        // "/dev/ttySTM1"
std::string FwEnvConfigFile();     // "/etc/fw_env.config"
std::string FwEnvConfigMmcFile();  // "/etc/fw_env.config.mmc"

inline constexpr std::string_view kEthernetInterfaceName = "end0";
inline constexpr std::string_view kResetButtonLine = "PH14";
inline constexpr std::array<std::string_view, 9> kLedNames = {
    "a:green:debug",       "b:orange:debug", "c:red:debug",  "d:orange:debug", "e:green:debug",
    "f:white:tavrin-logo", "g:white:eth",    "h:white:lora", "i:white:com"};

inline constexpr std::string_view kSettingsKeyParam = "$key";
inline constexpr std::string_view kSettingsValueParam = "$value";

inline constexpr std::array<std::string_view, 4> kTrueWords = {"true", "1", "yes", "y"};
inline constexpr std::array<std::string_view, 4> kFalseWords = {"false", "0", "no", "n"};

// ChirpStack tag words of device profiles and devices.
inline constexpr std::string_view kTagConfirmDownlinks = "CONFIRM_DOWNLINKS";
inline constexpr std::string_view kTagDefault = "default";
inline constexpr std::string_view kTagBrand = "BRAND";
inline constexpr std::string_view kTagTavrin = "TAVRIN";
inline constexpr std::string_view kTagThird = "THIRD";
inline constexpr std::string_view kTagLocation = "LOCATION";
inline constexpr std::string_view kTagTrue = "TRUE";
inline constexpr std::string_view kTagFalse = "FALSE";

}  // namespace qim::foundation::constants
