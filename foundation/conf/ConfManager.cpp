/*
 * Opens the settings store at start-up, copies the product data into it from files, and puts
 * typed, logged reads and writes on top of db_. The getters share readItem, which turns an absent
 * or unusable value into an empty optional; the getter then picks a default or only warns. init
 * has to run first: on a closed database the getters still answer, but with defaults. Exclusive
 * flags pass through readFlags and then selectExclusiveFlag, where list order settles conflicts.
 * The template bodies live here, so the types they serve are listed at the end.
 */
#include "foundation/conf/ConfManager.h"

#include "foundation/base/Constants.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/util/FileUtil.h"
#include "foundation/util/StringUtil.h"

namespace qim::foundation {

namespace {

constexpr const char* kSerialNumberFallback = "--:--:--:--:--:--";
constexpr const char* kSwVersionFallback = "0.0.0";
constexpr int kDefaultConsoleLevel = 2;
constexpr int kDefaultTrafficLevel = 1;
// Unsigned to match the casts in applyLogVerbosity, where one comparison checks both ends of 0..6.
constexpr unsigned kHighestLevel = 6;

}  // namespace

// protect_ refers to db_ and *logger_, and the items hold db_'s address, so the class must keep
// declaring db_ and logger_ before protect_ and the items after db_.
ConfManager::ConfManager(const logger::LoggerManager& loggers)
    : db_(loggers), logger_(loggers.createSubLogger("conf", 0)), protect_(db_, *logger_) {}

ConfManager::~ConfManager() = default;

bool ConfManager::init() {
    logger_->trace("init");
    // Both results are taken before they are tested, so a failed open does not skip the product
    // refresh.
    const bool opened = db_.init();
    const bool refreshed = updateProductInfo();
    if (opened && refreshed) {
        // Read after the refresh, so the log shows the values now stored rather than those of the
        // last run.
        const auto serial = db_.getValue<std::string>(productSerialNumber.key());
        const auto version = db_.getValue<std::string>(productSwVersion.key());
        logger_->info() << "Product Serial Number: " << serial.value_or("(none)");
        logger_->info() << "Product Software Version: " << version.value_or("(none)");
        return true;
    }
    logger_->error("Failed to initialize ConfManager");
    return false;
}

template <typename T>
std::optional<T> ConfManager::readItem(const RConfItem<T>& item) const {
    if constexpr (std::is_same_v<T, bool>) {
        // An empty optional equals neither 1 nor 0, so an absent row and a stored 2 both end at
        // nullopt.
        const auto stored = db_.getValue<int>(item.key());
        if (stored == 1) {
            return true;
        }
        if (stored == 0) {
            return false;
        }
        return std::nullopt;
    } else {
        return db_.getValue<T>(item.key());
    }
}

template <typename T>
T ConfManager::getValueOrDefault(const RConfItem<T>& item, const T& defaultValue) const {
    // The default only goes back to the caller; it is not written to the store, so the next read
    // of the same key warns again.
    const auto value = readItem(item);
    if (!value) {
        logger_->warn() << "Configuration item missing:" << item.key() << ", using default value";
        return defaultValue;
    }
    return *value;
}

template <typename T>
std::optional<T> ConfManager::getOptionalValue(const RConfItem<T>& item) const {
    auto value = readItem(item);
    if (!value) {
        logger_->warn() << "Configuration item missing:" << item.key();
    }
    return value;
}

template <typename T>
bool ConfManager::setItemValue(const RWConfItem<T>& item, const T& value) const {
    bool written = false;
    if constexpr (std::is_same_v<T, bool>) {
        // Written as the int 1 or 0, the only two numbers readItem accepts for a bool.
        written = db_.setValue<int>(item.key(), value ? 1 : 0);
    } else {
        written = db_.setValue<T>(item.key(), value);
    }
    if (!written) {
        logger_->error() << "Failed to set configuration item:" << item.key();
    }
    return written;
}

bool ConfManager::putItemValue(const RWConfItem<bool>& item, bool value) const {
    if (!db_.putValue(item.key(), value ? 1 : 0)) {
        logger_->error() << "Failed to set configuration item:" << item.key();
        return false;
    }
    return true;
}

bool ConfManager::runInTransaction(const std::string& name, const std::function<bool()>& fn) const {
    // The database handle is ignored because fn writes through this manager's own methods; its
    // bool result is what decides between commit and rollback.
    return protect_.protectQuery([&fn](SQLite::Database&) { return fn(); }, name, true);
}

void ConfManager::applyLogVerbosity(logger::LoggerManager& loggers) const {
    // Compared as unsigned, so a negative stored level falls back like one above 6.
    const auto console = db_.getValue<int>(logsConsoleVerbosity.key());
    // The first test guards the dereference. A stored -1 becomes 4294967295, which is above 6, so
    // level 2 is used.
    const bool consoleValid = console && static_cast<unsigned>(*console) <= kHighestLevel;
    loggers.setDefaultVerbosity(consoleValid ? *console : kDefaultConsoleLevel);
    // Unlike the console level, this read warns when the row is missing. A stored 9 passes the
    // read and is replaced by 1 in the range check below.
    const int traffic = getValueOrDefault(logsTrafficVerbosity, kDefaultTrafficLevel);
    loggers.setTagVerbosity("traffic",
                            static_cast<unsigned>(traffic) <= kHighestLevel ? traffic : kDefaultTrafficLevel);
}

// A missing row and a number outside the table both give an unset variant, each with its own
// warning, so callers must test isSet.
ProductVariant ConfManager::getProductVariant() const {
    const auto stored = db_.getValue<int>(productVariant.key());
    if (!stored) {
        logger_->warn("Product variant configuration item is missing");
        return ProductVariant();
    }
    return ProductVariant::FromConfValue(*stored, *logger_);
}

bool ConfManager::setProductVariant(const ProductVariant& variant) const {
    // An unset variant still holds the number 0, which is MODBUS; without this test it would be
    // stored as a real choice.
    if (!variant.isSet()) {
        logger_->error("Failed to set product variant: invalid variant value");
        return false;
    }
    return db_.setValue<int>(productVariant.key(), variant.value());
}

ConfManager::FlagList ConfManager::readFlags(
    const std::vector<std::reference_wrapper<const RConfItem<bool>>>& items) const {
    FlagList flags;
    for (const RConfItem<bool>& item : items) {
        const auto stored = db_.getValue<int>(item.key());
        // An empty optional differs from both numbers, so a missing row warns just like a stored
        // 2. The flag then counts as disabled.
        if (stored != 0 && stored != 1) {
            logger_->warn() << "Configuration item missing:" << item.key() << ", using default value";
        }
        flags.emplace_back(item.key(), stored == 1);
    }
    return flags;
}

// Returns an index into flags, not a key. With (a off, b on, c on) it warns and returns 1; with
// none on it warns and returns 0. An empty list also gives 0, so a caller must not index the list
// without knowing it has entries.
unsigned ConfManager::selectExclusiveFlag(const FlagList& flags, const AbsLogger& logger) {
    if (flags.empty()) {
        logger.error("Flags group is empty, nothing to select");
        return 0;
    }
    std::vector<unsigned> enabled;
    std::vector<std::string> allKeys;
    std::vector<std::string> enabledKeys;
    for (unsigned i = 0; i < flags.size(); ++i) {
        allKeys.push_back(flags[i].first);
        if (flags[i].second) {
            enabled.push_back(i);
            enabledKeys.push_back(flags[i].first);
        }
    }
    if (enabled.empty()) {
        logger.warn() << "No flag is enabled among (" << StringUtil::Join(allKeys, ", ")
                      << "), falling back to the first one: " << flags[0].first;
        return 0;
    }
    if (enabled.size() > 1) {
        logger.warn() << "Several exclusive flags are enabled (" << StringUtil::Join(enabledKeys, ", ")
                      << "), keeping the first one: " << flags[enabled[0]].first;
    }
    return enabled[0];
}

bool ConfManager::isBacnetDeviceMode() const {
    // Index 1 is the device mode. Object mode comes first, so it wins when both flags are on or
    // both are off.
    return selectExclusiveFlag(readFlags({bacnetObjectMode, bacnetDeviceMode}), *logger_) == 1;
}

bool ConfManager::isBacnetIpEnabled() const {
    // Index 0 is IP, which therefore wins over MS/TP when the two rows conflict or neither is
    // enabled.
    return selectExclusiveFlag(readFlags({bacnetIpEnabled, bacnetMstpEnabled}), *logger_) == 0;
}

bool ConfManager::updateProductInfo() const {
    // Each item is refreshed before the results are joined, so an unreadable address file does not
    // keep the version from being updated.
    const bool serial =
        refreshProductItem(productSerialNumber, constants::InterfaceAddressFile(), kSerialNumberFallback);
    const bool version =
        refreshProductItem(productSwVersion, constants::SoftwareRevisionFile(), kSwVersionFallback);
    return serial && version;
}

bool ConfManager::refreshProductItem(const RConfItem<std::string>& item, const std::string& source,
                                     const std::string& fallback) const {
    const std::string& key = item.key();
    const auto content = FileUtil::ReadFile(source, *logger_, false);
    bool result = content.has_value();
    if (!result) {
        logger_->error() << "Can't read " << key << " source";
    }
    std::string text = content.value_or(fallback);
    // Trimmed before the comparison, since the trimmed text is what gets stored; otherwise a line
    // end in the file would look like a change at each start.
    StringUtil::Trim(text);
    const auto stored = db_.getValue<std::string>(key);
    // An unreadable source never replaces a stored value, and an equal text is not written again.
    // The fallback is thus used only when nothing is stored.
    if (stored && (!content || *stored == text)) {
        return result;
    }
    // The write stands left of && so that it runs even when the source could not be read. The
    // fallback is then written, yet the result stays false and init reports the failure.
    result = db_.setValue<std::string>(key, text) && result;
    if (result) {
        logger_->info() << key << " configuration updated (from " << stored.value_or("(none)") << " to "
                        << text << ")";
    } else {
        logger_->error() << "Failed to set " << key << " configuration";
    }
    return result;
}

// Other files see only the template declarations. An item of a new type needs a line below, or
// calls with it will not link.
#define GW_CONF_INSTANTIATE(T)                                                             \
    template T ConfManager::getValueOrDefault<T>(const RConfItem<T>&, const T&) const;     \
    template std::optional<T> ConfManager::getOptionalValue<T>(const RConfItem<T>&) const; \
    template bool ConfManager::setItemValue<T>(const RWConfItem<T>&, const T&) const;

GW_CONF_INSTANTIATE(std::string)
GW_CONF_INSTANTIATE(int)
GW_CONF_INSTANTIATE(bool)
GW_CONF_INSTANTIATE(unsigned int)
GW_CONF_INSTANTIATE(unsigned short)
GW_CONF_INSTANTIATE(unsigned char)
#undef GW_CONF_INSTANTIATE

}  // namespace qim::foundation
