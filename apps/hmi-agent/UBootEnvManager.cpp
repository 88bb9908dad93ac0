/*
 * Reads, writes and deletes boot-loader variables through libubootenv. init() has to come first:
 * it obtains the one library context that the methods share and loads the configuration that names
 * the storage. A write then goes through open(), a change to the copy in memory, store() and
 * close(); a read is the same without store(). The destructor releases the context.
 */
#include "apps/hmi-agent/UBootEnvManager.h"

#include <libuboot.h>

#include <cstdlib>

#include "foundation/base/Constants.h"

namespace qim::hmi {

UBootEnvManager::UBootEnvManager(const foundation::AbsLogger& logger, std::optional<std::string> configPath)
    : logger_(logger.createSubLogger("uboot", 0)),
      configPath_(configPath ? std::move(*configPath) : foundation::constants::FwEnvConfigFile()) {}

UBootEnvManager::~UBootEnvManager() {
    logger_->trace("Deinitializing U-Boot environment");
    if (ctx_ != nullptr) {
        libuboot_exit(ctx_);
        ctx_ = nullptr;
    } else {
        logger_->trace("U-Boot environment already deinitialized");
    }
}

bool UBootEnvManager::init() {
    logger_->trace("Initializing U-Boot environment");
    // A context from an earlier call is kept, so calling init() again, for example after a failed
    // configuration read, repeats only the read.
    if (ctx_ == nullptr) {
        const int rc = libuboot_initialize(&ctx_, nullptr);
        if (rc < 0) {
            ctx_ = nullptr;
            logger_->error() << "U-Boot lib init failed with code " << rc;
            return false;
        }
    }
    const int rc = libuboot_read_config(ctx_, configPath_.c_str());
    if (rc < 0) {
        logger_->error() << "U-Boot read config failed with code " << rc << " for configuration file "
                         << configPath_;
        return false;
    }
    return true;
}

bool UBootEnvManager::open() {
    // Catches use before init() has obtained a context. store() and close() have no such check:
    // they count on open() having returned true.
    if (ctx_ == nullptr) {
        logger_->warn("U-Boot environment not usable");
        return false;
    }
    const int rc = libuboot_open(ctx_);
    if (rc < 0) {
        logger_->error() << "Failed to open U-Boot environment, error code " << rc;
        // The library keeps its lock file taken after a failed open until it is closed.
        libuboot_close(ctx_);
        return false;
    }
    return true;
}

bool UBootEnvManager::store() {
    logger_->trace("Flushing environment to storage");
    const int rc = libuboot_env_store(ctx_);
    if (rc < 0) {
        logger_->error() << "Failed to write back environment to storage, error code " << rc;
        return false;
    }
    return true;
}

void UBootEnvManager::close() { libuboot_close(ctx_); }

bool UBootEnvManager::setVariable(const std::string& name, const std::string& value) {
    logger_->trace() << "Writing " << name << "=" << value;
    if (!open()) {
        return false;
    }
    bool ok = false;
    const int rc = libuboot_set_env(ctx_, name.c_str(), value.c_str());
    if (rc < 0) {
        logger_->error() << "Failed to set U-Boot variable '" << name << "' to value '" << value
                         << "', error code " << rc;
    } else {
        // The call above changed only the copy in memory; without store() the change would be gone
        // after close().
        ok = store();
    }
    close();
    return ok;
}

std::optional<std::string> UBootEnvManager::getVariable(const std::string& name) {
    logger_->trace() << "Reading " << name;
    if (!open()) {
        return std::nullopt;
    }
    std::optional<std::string> value;
    char* raw = libuboot_get_env(ctx_, name.c_str());
    // Null means there is no such variable, while an empty string still counts as a value. The
    // library hands over an allocated copy, which is freed here once the string has its own.
    if (raw != nullptr) {
        value = raw;
        std::free(raw);
        logger_->trace() << "Read " << name << "=" << *value;
    } else {
        logger_->trace() << "Read " << name << " not found";
    }
    close();
    return value;
}

bool UBootEnvManager::deleteVariable(const std::string& name) {
    logger_->trace() << "Deleting " << name;
    if (!open()) {
        return false;
    }
    bool ok = false;
    // A null value makes the library remove the variable; the removal, too, reaches the storage
    // only through store().
    const int rc = libuboot_set_env(ctx_, name.c_str(), nullptr);
    if (rc < 0) {
        logger_->error() << "Failed to delete U-Boot variable '" << name << "', error code " << rc;
    } else {
        ok = store();
    }
    close();
    return ok;
}

}  // namespace qim::hmi
