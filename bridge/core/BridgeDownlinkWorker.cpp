/*
 * Sends configuration downlinks in the background from the table pending_config_downlinks, so that
 * a written value outlives a restart or a ChirpStack outage. A writer calls recordPending, and
 * once its write is committed submit or submitAndAwait; the thread in run() then claims one row at
 * a time, sends it and deletes it. Several programs may share the table: each row names its owner,
 * and a liveness mark shows whether that owner still runs. mutex_ guards the flags and look
 * counters shared with the thread, and is released around store and ChirpStack calls. hold() and
 * release() suspend and resume sending.
 */
#include "bridge/core/BridgeDownlinkWorker.h"

#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>

#include "bridge/core/BridgeDownlinkService.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/sys/LivenessLock.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/TimeUtil.h"

namespace qim::bridge::core {

namespace {

using Clock = std::chrono::steady_clock;

// recordPending reads the ids already waiting with this statement and merges them itself, which is
// why the upsert below can simply overwrite reg_ids.
constexpr const char* kReadIds = "SELECT reg_ids FROM pending_config_downlinks WHERE dev_eui = ?";
// A sensor written again before its downlink went out keeps one row with the ids of every write and
// the claim it had; a row nobody claimed takes the writer's claim.
constexpr const char* kRecord =
    "INSERT INTO pending_config_downlinks (dev_eui, reg_ids, owner, writes, recorded_at) VALUES (?1, ?2, ?3, "
    "1, ?4) ON CONFLICT (dev_eui) DO UPDATE SET reg_ids = excluded.reg_ids, owner = COALESCE(owner, "
    "excluded.owner), writes = writes + 1, recorded_at = COALESCE(recorded_at, excluded.recorded_at)";
// Takes rows of this worker and unclaimed rows, oldest first. An upsert keeps the rowid, so a
// sensor written again keeps its place. The last column tells claimNext whether the row must still
// be claimed.
constexpr const char* kNext =
    "SELECT dev_eui, reg_ids, writes, owner IS NULL FROM pending_config_downlinks WHERE owner = ?1 OR owner "
    "IS NULL ORDER BY rowid LIMIT 1";
// The owner IS NULL condition makes the claim exclusive: when another program got there first, no
// row changes and exec() returns 0.
constexpr const char* kClaim =
    "UPDATE pending_config_downlinks SET owner = ?1 WHERE dev_eui = ?2 AND owner IS NULL";
// Deletes only the state that was sent. A write during the send raises writes, the row no longer
// matches, and it stays to be sent again.
constexpr const char* kFinish =
    "DELETE FROM pending_config_downlinks WHERE dev_eui = ? AND owner = ? AND writes = ?";
// The IS NULL test is needed because NULL <> ? is not true in SQL, so unclaimed rows would
// otherwise be missed.
constexpr const char* kOwners =
    "SELECT DISTINCT owner FROM pending_config_downlinks WHERE owner IS NULL OR owner <> ?";
constexpr const char* kRelease = "UPDATE pending_config_downlinks SET owner = NULL WHERE owner = ?";
constexpr const char* kMine =
    "SELECT dev_eui FROM pending_config_downlinks WHERE owner = ? OR owner IS NULL ORDER BY rowid";
constexpr const char* kPending = "SELECT dev_eui, recorded_at FROM pending_config_downlinks ORDER BY rowid";

// The liveness mark of the program whose claims carry the token.
constexpr const char* kMarkPrefix = "core-gate-db-downlinks-";
// In hex digits: 64 bits written as 16 digits. NewToken produces this length and MarkOf demands
// it, so the two must change together.
constexpr std::size_t kTokenLength = 16;

// The set gives ascending ids without duplicates: {7, 3, 12} becomes "3,7,12", and an empty set an
// empty text.
std::string JoinIds(const std::set<std::int64_t>& ids) {
    std::ostringstream out;
    bool first = true;
    for (const std::int64_t id : ids) {
        out << (first ? "" : ",") << id;
        first = false;
    }
    return out.str();
}

// The reverse of JoinIds: "3,7,12" becomes 3, 7, 12, and an empty text gives an empty list.
std::vector<std::int64_t> SplitIds(const std::string& text) {
    std::vector<std::int64_t> ids;
    for (const auto& piece : foundation::StringUtil::Split(text, ",")) {
        if (!piece.empty()) {
            try {
                ids.push_back(std::stoll(piece));
            } catch (const std::exception&) {
                // Only the worker writes the column; a piece that is not a number is skipped.
            }
        }
    }
    return ids;
}

std::string NewToken() {
    std::random_device device;
    // The first draw fills the upper 32 bits and the second the lower 32. The zero padding below
    // keeps the token at 16 digits even for a small value.
    const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    char text[kTokenLength + 1];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// "program:pid:token", told in the log and written in the claims.
std::string IdentityOf(const std::string& token) {
    return std::string(program_invocation_short_name) + ":" + std::to_string(::getpid()) + ":" + token;
}

// The liveness mark named by a claim; nothing for a text that is no claim of a worker.
std::optional<std::string> MarkOf(const std::string& owner) {
    // The token is what follows the last colon, so a colon in the program name does no harm:
    // "gate:412:00ab12cd34ef5678" yields the prefix followed by 00ab12cd34ef5678. A text without a
    // colon is taken as a token itself. For anything that is not 16 hex digits the result is
    // empty, and watch() then treats the owner as no longer running.
    const auto colon = owner.rfind(':');
    const std::string token = colon == std::string::npos ? owner : owner.substr(colon + 1);
    if (token.size() != kTokenLength || !std::all_of(token.begin(), token.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        })) {
        return std::nullopt;
    }
    return kMarkPrefix + token;
}

}  // namespace

// identity_ is made from token_, so token_ must be declared before it in the class. Each worker
// object has a token of its own, so a restarted program does not recognise its earlier claims by
// owner; they come back through watch().
BridgeDownlinkWorker::BridgeDownlinkWorker(const foundation::AbsLogger& parentLogger,
                                           const db::BridgeDbManager& db, BridgeDownlinkService& downlinks,
                                           Settings settings)
    : logger_(parentLogger.createSubLogger("downlink/worker", 0)),
      db_(db),
      downlinks_(downlinks),
      settings_(settings),
      token_(NewToken()),
      identity_(IdentityOf(token_)) {}

BridgeDownlinkWorker::BridgeDownlinkWorker(const foundation::AbsLogger& parentLogger,
                                           const db::BridgeDbManager& db, BridgeDownlinkService& downlinks)
    : BridgeDownlinkWorker(parentLogger, db, downlinks, Settings{}) {}

BridgeDownlinkWorker::~BridgeDownlinkWorker() { stop(); }

// Every step that can fail comes before the thread exists, so a false return leaves no thread and
// no mark behind. It must not be called while the thread runs, since assigning to a joinable
// std::thread ends the program.
bool BridgeDownlinkWorker::start() {
    // The mark comes before any claim: whoever reads a claim of this program finds it alive.
    auto mark = std::make_unique<foundation::LivenessLock>(kMarkPrefix + token_, *logger_);
    if (!mark->held()) {
        logger_->error() << "The downlink worker cannot mark its program as running; it does not start";
        return false;
    }
    alive_ = std::move(mark);
    // Runs before the count, so that rows claimed by a program that has ended are already released
    // and are counted as left waiting. Its result is not needed, as woken_ is set below anyway.
    watch();
    std::optional<std::size_t> left;
    const bool ready = db_.protectService().protectQuery(
        [&](SQLite::Database& database) {
            SQLite::Statement mine(database, kMine);
            mine.bind(1, identity_);
            std::size_t count = 0;
            while (mine.executeStep()) {
                ++count;
            }
            left = count;
            return true;
        },
        "startDownlinkWorker", false);
    // The count also proves that the table can be used. When it cannot, the mark is given up
    // again, as this worker will make no claims.
    if (!ready || !left) {
        alive_.reset();
        logger_->error()
            << "Pending configuration downlinks cannot be recorded; the downlink worker does not start";
        return false;
    }
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        running_ = true;
        // Makes the first pass of run() look at the table at once instead of waiting for a submit.
        woken_ = true;
        held = held_;
    }
    // Makes calls_ usable again after the cancel() of an earlier stop(), and has to come before
    // the thread starts.
    calls_.rearm();
    if (*left != 0) {
        logger_->info() << "Sending the configuration downlinks of " << *left
                        << " sensor(s) left waiting by the last run"
                        << (held ? " once ChirpStack answers" : "");
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// Merges the new ids into the sensor's row. With "3,7" waiting and 7 and 9 written, the row
// becomes "3,7,9" and its writes count goes up by one. It wakes nobody: the caller does that with
// submit or submitAndAwait after the commit, because a look made earlier would not find the row.
bool BridgeDownlinkWorker::recordPending(const db::DevEuiRegIdsMap& written) const {
    if (written.empty()) {
        return true;
    }
    bool claim = false;
    {
        std::lock_guard lock(mutex_);
        // A row is claimed at once only when this worker can send it. While it is held, stopping
        // or not started the row stays unclaimed, so that another running worker may take it.
        claim = running_ && !held_ && !stopping_;
    }
    const std::int64_t now = foundation::TimeUtil::NowSeconds().time_since_epoch().count();
    return db_.protectService().protectQuery(
        [&](SQLite::Database& database) {
            SQLite::Statement read(database, kReadIds);
            SQLite::Statement record(database, kRecord);
            for (const auto& [devEui, ids] : written) {
                // Each register once, however often it is written while its downlink waits.
                std::set<std::int64_t> merged(ids.begin(), ids.end());
                read.reset();
                read.bind(1, devEui);
                if (read.executeStep()) {
                    for (const std::int64_t id : SplitIds(read.getColumn(0).getString())) {
                        merged.insert(id);
                    }
                }
                // Ends the read before the same row is written, and frees the statement for the
                // next sensor.
                read.reset();
                record.reset();
                record.bind(1, devEui);
                record.bind(2, JoinIds(merged));
                if (claim) {
                    record.bind(3, identity_);
                } else {
                    // Binds NULL, which means unclaimed; the upsert then keeps whatever owner the
                    // row already has.
                    record.bind(3);
                }
                record.bind(4, static_cast<std::int64_t>(now));
                record.exec();
            }
            return true;
        },
        "recordPendingDownlinks", false);
}

// Finding the row and claiming it share one transaction, so two programs do not both take it. A
// row this worker already owns, such as one being retried, needs no second claim. An empty result
// stands for no row, a row lost to another worker, and an unreadable store alike; only the last is
// logged.
std::optional<BridgeDownlinkWorker::Claim> BridgeDownlinkWorker::claimNext() {
    std::optional<Claim> claim;
    const bool read = db_.protectMultipleRequest(
        [&](const db::BridgeDbTransaction&) {
            return db_.protectService().protectQuery(
                [&](SQLite::Database& database) {
                    SQLite::Statement next(database, kNext);
                    next.bind(1, identity_);
                    if (!next.executeStep()) {
                        return true;
                    }
                    // writes is remembered as it was when the ids were read; finish() compares it
                    // to notice a later write.
                    Claim found{next.getColumn(0).getString(), SplitIds(next.getColumn(1).getString()),
                                next.getColumn(2).getInt64()};
                    const bool unclaimed = next.getColumn(3).getInt() != 0;
                    next.reset();
                    if (unclaimed) {
                        SQLite::Statement take(database, kClaim);
                        take.bind(1, identity_);
                        take.bind(2, found.devEui);
                        if (take.exec() == 0) {
                            return true;  // taken meanwhile: the next look finds the next row
                        }
                    }
                    claim = std::move(found);
                    return true;
                },
                "claimPendingDownlink", false);
        },
        "claimPendingDownlink");
    if (!read) {
        tally_.tell("store unusable", foundation::LogLevel::ERROR,
                    "The pending configuration downlinks cannot be read from the store: they are tried "
                    "again in " +
                        std::to_string(settings_.watchInterval.count()) + " ms");
        return std::nullopt;
    }
    return claim;
}

// Suppose the claim was read with writes = 1 and the sensor is written during the send: the row
// now has writes = 2, nothing is deleted and the result is false. The same happens when the row is
// no longer owned by this worker.
bool BridgeDownlinkWorker::finish(const Claim& claim) {
    bool removed = false;
    const bool done = db_.protectService().protectQuery(
        [&](SQLite::Database& database) {
            SQLite::Statement remove(database, kFinish);
            remove.bind(1, claim.devEui);
            remove.bind(2, identity_);
            remove.bind(3, static_cast<std::int64_t>(claim.writes));
            removed = remove.exec() != 0;
            return true;
        },
        "clearPendingDownlink", false);
    // A row that cannot be removed is sent again: the sensor then gets its values twice, but gets them.
    return done && removed;
}

// Looks for work that no submit of this program announces: rows others left unclaimed and rows
// whose owner has ended. It returns whether a look at the table is worthwhile. It takes no lock
// itself, and run() calls it with mutex_ released because it reads the store and checks marks.
bool BridgeDownlinkWorker::watch() {
    std::vector<std::optional<std::string>> owners;
    const bool read = db_.protectService().protectQuery(
        [&](SQLite::Database& database) {
            SQLite::Statement list(database, kOwners);
            list.bind(1, identity_);
            while (list.executeStep()) {
                const auto column = list.getColumn(0);
                owners.push_back(column.isNull() ? std::nullopt
                                                 : std::optional<std::string>(column.getString()));
            }
            return true;
        },
        "watchPendingDownlinks", false);
    if (!read) {
        // Returning true makes run() call claimNext, which reports the store's failure through the
        // tally.
        return true;  // the next look says what failed
    }
    bool claimable = false;
    for (const auto& owner : owners) {
        if (!owner) {
            claimable = true;
            continue;
        }
        const auto mark = MarkOf(*owner);
        // A living owner keeps its rows however long they wait. This relies on start() taking the
        // mark before any claim is written.
        if (mark && foundation::LivenessLock::Alive(*mark)) {
            continue;
        }
        // Its program ended with the claim: the rows are released for whichever worker sends first.
        const bool released = db_.protectMultipleRequest(
            [&](const db::BridgeDbTransaction&) {
                return db_.protectService().protectQuery(
                    [&](SQLite::Database& database) {
                        SQLite::Statement release(database, kRelease);
                        release.bind(1, *owner);
                        release.exec();
                        return true;
                    },
                    "releasePendingDownlinks", false);
            },
            "releasePendingDownlinks");
        if (released) {
            logger_->info() << "The configuration downlinks claimed by " << *owner
                            << ", which no longer runs, are taken over";
            claimable = true;
        }
    }
    return claimable;
}

// Notifies settled_ because callers in submitAndAwait should not wait for a worker that no longer
// sends. A downlink already under way is finished, since run() tests held_ only before its next
// look.
void BridgeDownlinkWorker::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    settled_.notify_all();
}

void BridgeDownlinkWorker::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        // Rows recorded during the hold are looked for at once rather than at the next watch.
        woken_ = true;
    }
    wake_.notify_all();
}

// Only wakes the thread; what is sent comes from the table, so the rows must be recorded and
// committed first. A retry pause still running is not shortened.
void BridgeDownlinkWorker::submit(const db::DevEuiRegIdsMap& written) {
    if (written.empty()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

// Waits until each sensor has been tried once, not until it was sent, and returns those that still
// have a row. The wait ends early when the worker cannot make progress (stopped, held or pausing
// after a failure), and after answerBound at the latest.
std::vector<std::string> BridgeDownlinkWorker::submitAndAwait(const db::DevEuiRegIdsMap& written) {
    if (written.empty()) {
        return {};
    }
    std::vector<std::string> devEuis;
    for (const auto& [devEui, ids] : written) {
        devEuis.push_back(devEui);
    }
    {
        std::unique_lock lock(mutex_);
        // Every look after this one reads the committed write.
        const std::uint64_t ticket = looks_;
        woken_ = true;
        ++awaiting_;
        wake_.notify_all();
        settled_.wait_for(lock, settings_.answerBound, [&] {
            // A quiet look found no row to claim, so nothing of this write is left for this worker
            // to try.
            if (!running_ || stopping_ || held_ || pausing_ || quietLook_ > ticket) {
                return true;
            }
            return std::all_of(devEuis.begin(), devEuis.end(), [&](const std::string& devEui) {
                const auto tried = tried_.find(devEui);
                return tried != tried_.end() && tried->second > ticket;
            });
        });
        // The last waiter clears the record of tries, and run() adds to it only while someone
        // waits; the map therefore does not grow with every sensor ever sent.
        if (--awaiting_ == 0) {
            tried_.clear();
        }
    }
    std::vector<std::string> waiting;
    // The table decides, not tried_: a sensor that was tried and failed, or was written again
    // during its send, still has its row and is reported as waiting.
    if (const auto pending = PendingIn(db_, devEuis)) {
        for (const auto& row : *pending) {
            waiting.push_back(row.devEui);
        }
    } else {
        waiting = devEuis;  // not known to be sent
    }
    return waiting;
}

// Counts this worker's rows and the unclaimed ones, not those claimed by other programs. A failed
// read is not reported and can leave the count at 0.
std::size_t BridgeDownlinkWorker::waiting() const {
    std::size_t count = 0;
    db_.protectService().protectQuery(
        [&](SQLite::Database& database) {
            SQLite::Statement mine(database, kMine);
            mine.bind(1, identity_);
            while (mine.executeStep()) {
                ++count;
            }
            return true;
        },
        "countPendingDownlinks", false);
    return count;
}

// An empty devEuis means no filter. The rows of all owners are included, and an unreadable store
// gives no value at all, so that callers do not take it for an empty table.
std::optional<std::vector<BridgeDownlinkWorker::Pending>> BridgeDownlinkWorker::PendingIn(
    const db::BridgeDbManager& db, const std::vector<std::string>& devEuis) {
    const std::set<std::string> wanted(devEuis.begin(), devEuis.end());
    std::vector<Pending> rows;
    const bool read = db.protectService().protectQuery(
        [&](SQLite::Database& database) {
            SQLite::Statement all(database, kPending);
            while (all.executeStep()) {
                std::string devEui = all.getColumn(0).getString();
                if (!wanted.empty() && wanted.count(devEui) == 0) {
                    continue;
                }
                const auto since = all.getColumn(1);
                rows.push_back({std::move(devEui), since.isNull()
                                                       ? std::nullopt
                                                       : std::optional<std::int64_t>(since.getInt64())});
            }
            return true;
        },
        "readPendingDownlinks", false);
    if (!read) {
        return std::nullopt;
    }
    return rows;
}

// The thread's loop holds mutex_ except around store and ChirpStack calls. Each pass does one
// thing: a due watch, a wait, or one look that handles at most one row. The watch comes first and
// also runs during a hold or a retry pause.
void BridgeDownlinkWorker::run() {
    // Ties the ChirpStack calls of this thread to calls_, through which stop() cancels them.
    const ChirpStackCallCanceller::ThreadScope cancellable(calls_);
    std::chrono::milliseconds pause = settings_.firstRetry;
    Clock::time_point nextWatch = Clock::now() + settings_.watchInterval;
    Clock::time_point notBefore = Clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (Clock::now() >= nextWatch) {
            lock.unlock();
            const bool claimable = watch();
            lock.lock();
            nextWatch = Clock::now() + settings_.watchInterval;
            // The old value is kept because a submit may have set it while the lock was released
            // for the watch.
            woken_ = woken_ || claimable;
            continue;
        }
        const auto ready = [&] { return !held_ && woken_ && Clock::now() >= notBefore; };
        if (!ready()) {
            // notBefore counts only when a wake is pending and nothing holds the worker. In the
            // other cases it may lie in the past, and waiting for it would return at once and turn
            // the loop into a busy one.
            const Clock::time_point until = !held_ && woken_ ? std::min(nextWatch, notBefore) : nextWatch;
            wake_.wait_until(lock, until, [&] { return stopping_ || ready(); });
            continue;
        }
        // Cleared before the table is read: a submit arriving during the read sets it again and
        // leads to another look instead of being lost.
        woken_ = false;
        pausing_ = false;
        const std::uint64_t look = ++looks_;
        lock.unlock();
        auto claim = claimNext();
        lock.lock();
        if (!claim) {
            // woken_ is left as it is, normally false, so the loop sleeps until a submit, a
            // release or the next watch.
            quietLook_ = look;
            settled_.notify_all();
            continue;
        }
        inFlight_ = claim->devEui;
        lock.unlock();

        // Outside every lock: ChirpStack may take up to its deadline to answer.
        std::vector<std::string> failed;
        // The returned status is not used, only the list of failed sensors. A downlink that was
        // queued but whose id could not be recorded therefore counts as sent and is not queued a
        // second time.
        downlinks_.sendConfigurationDownlinkAndUpdateDbById({{claim->devEui, claim->ids}}, &failed);
        const bool sent = failed.empty();
        if (sent) {
            finish(*claim);  // written again meanwhile: the row stays, and the next look sends it again
        }

        lock.lock();
        inFlight_.reset();
        // One look takes one row, so after each row another look follows until one finds nothing.
        woken_ = true;
        if (awaiting_ != 0) {
            tried_[claim->devEui] = look;
        }
        if (sent) {
            pause = settings_.firstRetry;
            settled_.notify_all();
            continue;
        }
        // A failure met while stopping is probably the cancelled call, so it starts no pause and
        // is not logged as a refusal.
        if (stopping_) {
            break;  // cut short by the stop: the row stays for another program or the next start
        }
        // The row stays this worker's, at the front, and is tried again after the pause.
        pausing_ = true;
        settled_.notify_all();
        tally_.tell("not queued", foundation::LogLevel::WARN,
                    "Configuration downlink of sensor " + claim->devEui +
                        " not queued by ChirpStack: its values are kept pending and it is tried again in " +
                        std::to_string(pause.count()) + " ms",
                    claim->devEui);
        // The pause applies to the whole worker, not just this sensor. With firstRetry at 500 ms
        // and maxRetry at 3000 ms, for example, the pauses are 500, 1000, 2000, 3000 and then 3000
        // ms again, until a success sets them back to 500.
        notBefore = Clock::now() + pause;
        pause = std::min(pause * 2, settings_.maxRetry);
    }
}

// Collects the sensors for the closing message and releases the claims in one transaction. kept
// also names unclaimed rows, which wait just the same, but only this worker's own rows are
// changed. Should this fail, the claims remain until another worker's watch() finds the mark gone.
void BridgeDownlinkWorker::giveUpClaims(std::vector<std::string>& kept) {
    db_.protectMultipleRequest(
        [&](const db::BridgeDbTransaction&) {
            return db_.protectService().protectQuery(
                [&](SQLite::Database& database) {
                    SQLite::Statement mine(database, kMine);
                    mine.bind(1, identity_);
                    while (mine.executeStep()) {
                        kept.push_back(mine.getColumn(0).getString());
                    }
                    mine.reset();
                    SQLite::Statement release(database, kRelease);
                    release.bind(1, identity_);
                    release.exec();
                    return true;
                },
                "releasePendingDownlinks", false);
        },
        "releasePendingDownlinks");
}

// May be called again, as the destructor does: after the first stop, running_ is false and the
// call returns before the claims. Waiting callers are let go first, then the ChirpStack call is
// cancelled, since join() would otherwise last as long as that call. The join is made without
// mutex_, which run() needs in order to finish.
void BridgeDownlinkWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        settled_.notify_all();
    }
    wake_.notify_all();
    calls_.cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        running_ = false;
    }
    std::vector<std::string> kept;
    // Comes after the join, so no row is still being sent, and before the mark is dropped, so the
    // claims are gone by the time this program looks ended to others.
    giveUpClaims(kept);
    alive_.reset();
    tally_.tellUntold();
    if (!kept.empty()) {
        logger_->warn() << "Stopping with " << kept.size()
                        << " configuration downlink(s) not sent, kept for the next start: "
                        << foundation::StringUtil::Join(kept, ", ");
    }
}

}  // namespace qim::bridge::core
