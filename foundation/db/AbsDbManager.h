#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/base/AbsManager.h"
#include "foundation/db/IDbPostMigrationAction.h"
#include "foundation/db/IDbTransaction.h"

namespace qim::logger {
class LoggerManager;
class SubLoggerHelper;
}  // namespace qim::logger

namespace qim::foundation {

// One database: open, plain execution, schema version, transactions and scripts. Operations report
// failure by their result and a log line on the database's logger; database exceptions never leave them.
class AbsDbManager : public AbsManager {
public:
    // stem: the lower-case file stem; the database's name and its logger's name are stem + "-db".
    AbsDbManager(const std::string& stem, std::optional<std::filesystem::path> migrationDir,
                 const logger::LoggerManager& loggers, IDbPostMigrationAction* postMigrationAction);
    ~AbsDbManager() override;
    AbsDbManager(const AbsDbManager&) = delete;
    AbsDbManager& operator=(const AbsDbManager&) = delete;

    bool init() override = 0;
    virtual bool isOpen() const = 0;
    // 0 when the version cannot be read; the migration runner reads it strictly instead.
    virtual int getMigrationVersion() = 0;
    virtual bool setMigrationVersion(int version) = 0;
    virtual bool defrag() = 0;
    virtual bool sync() = 0;
    // The script in a transaction of its own.
    virtual bool runScript(const std::filesystem::path& path) = 0;
    // The script inside whatever transaction the caller has open; on failure *why (when given) says what
    // failed.
    virtual bool executeScriptFile(const std::filesystem::path& path, std::string* why = nullptr) = 0;
    virtual bool exec(const std::string& sql) = 0;
    virtual std::optional<int> execAndGetInt(const std::string& sql) = 0;
    virtual bool setBusyTimeout(int milliseconds) = 0;
    // Null when the transaction could not begin.
    virtual std::unique_ptr<IDbTransaction> beginTransaction() = 0;
    virtual bool open() = 0;

    const std::string& name() const { return name_; }
    const std::optional<std::filesystem::path>& migrationDir() const { return migrationDir_; }
    const std::shared_ptr<logger::SubLoggerHelper>& logger() const { return logger_; }

    // Several threads of a program share the one connection. Whoever runs statements that belong
    // together (a transaction, a protected request) holds this lock for the whole of them, so that
    // another thread's statements cannot land inside that transaction. Every single operation takes it
    // too; it is recursive so that the holder's own statements pass.
    std::recursive_mutex& connectionMutex() const { return connectionMutex_; }

protected:
    std::string name_;
    std::optional<std::filesystem::path> migrationDir_;
    IDbPostMigrationAction* postMigrationAction_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;

private:
    mutable std::recursive_mutex connectionMutex_;
};

}  // namespace qim::foundation
