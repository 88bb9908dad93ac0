/*
 * Runs a Modbus transport and answers its requests. init() opens the transport if the
 * configuration enables it, start() then launches a thread that repeats runOnce(), and
 * handleRequest() decodes a request, executes it, updates the mapping tables and lets libmodbus
 * build the reply from them. The mapping mutex is held from execution to reply, so that no other
 * holder changes the tables in between. Refusals are tallied per exception code to keep a flood
 * from filling the log, and a process-wide thread count under transportMutex() lets another thread
 * wait for the transports to end.
 */
#include "apps/modbus-gate/AbsModbusTransportManager.h"

#include <modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iomanip>
#include <sstream>
#include <string>
#include <system_error>

#include "apps/modbus-gate/ModbusCommand.h"
#include "apps/modbus-gate/ModbusManager.h"
#include "apps/modbus-gate/ModbusMappingManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ComActivityPublisher.h"
#include "foundation/logger/LogLevel.h"

namespace qim::modbusgate {

namespace {

// Guarded by transportMutex(); each change that can end a wait is followed by a notify on
// transportCondition().
int gRunningThreads = 0;

// Accepts 0 to 6 and falls back to 1 for anything else: 6 stays 6, while 7 and -1 both become 1.
int TrafficLevel(const foundation::ConfManager& conf) {
    const int level = conf.getValueOrDefault(conf.logsTrafficVerbosity, 1);
    return level >= 7 || level < 0 ? 1 : level;
}

// libmodbus answers with the request's function code plus 0x80 in one byte, which turns a request whose
// code has the top bit set into what reads as a normal answer (0x83 would come back as 0x03). Such a
// request is answered from a copy whose code has the top bit cleared, so that the answer carries the
// request's own code, top bit set.
int replyException(modbus_t* context, const std::uint8_t* request, int requestLength, const std::uint8_t* pdu,
                   std::uint8_t exceptionCode) {
    constexpr std::uint8_t kExceptionBit = 0x80;
    if ((pdu[0] & kExceptionBit) == 0) {
        return modbus_reply_exception(context, request, exceptionCode);
    }
    std::array<std::uint8_t, MODBUS_MAX_ADU_LENGTH> copy{};
    // The clamp keeps the copy inside the array: a longer request is cut, and a negative length
    // copies nothing.
    const auto length = static_cast<std::size_t>(std::clamp(requestLength, 0, MODBUS_MAX_ADU_LENGTH));
    std::copy_n(request, length, copy.begin());
    // pdu must point into request, as the difference is the offset of the function code within the
    // frame. For 0x83 the copy holds 0x83 & 0x7F = 0x03, to which libmodbus adds 0x80, so the
    // client gets 0x83 back.
    copy[static_cast<std::size_t>(pdu - request)] &= static_cast<std::uint8_t>(~kExceptionBit);
    return modbus_reply_exception(context, copy.data(), exceptionCode);
}

// A frame's bytes for its traffic line: "(N bytes)" and the bytes in hexadecimal, at most a whole ADU's
// worth (a longer request was framed by its length: its first bytes tell what it was).
void AppendFrame(std::string& line, const std::uint8_t* bytes, std::size_t size) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    line += "(";
    line += std::to_string(size);
    line += size == 1 ? " byte):" : " bytes):";
    const std::size_t shown = std::min<std::size_t>(size, MODBUS_MAX_ADU_LENGTH);
    for (std::size_t i = 0; i < shown; ++i) {
        line += ' ';
        // High half first: 0x3C gives '3' from 0x3C >> 4 and 'C' from 0x3C & 0x0F.
        line += kDigits[bytes[i] >> 4];
        line += kDigits[bytes[i] & 0x0F];
    }
    if (shown < size) {
        line += " ...";
    }
}

}  // namespace

std::mutex& AbsModbusTransportManager::transportMutex() {
    // A function-local static is built on first use, in a thread-safe way, so it is ready
    // whichever transport asks first.
    static std::mutex mutex;
    return mutex;
}

std::condition_variable& AbsModbusTransportManager::transportCondition() {
    static std::condition_variable condition;
    return condition;
}

int AbsModbusTransportManager::runningTransportThreads() {
    std::lock_guard lock(transportMutex());
    return gRunningThreads;
}

// A predicate of waitForTransports runs with the mutex held. std::mutex is not recursive, so
// calling runningTransportThreads() there would lock it twice.
int AbsModbusTransportManager::runningTransportThreadsLocked() { return gRunningThreads; }

bool AbsModbusTransportManager::waitForTransports(const std::function<bool()>& predicate,
                                                  std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(transportMutex());
    if (timeout) {
        // At the timeout the predicate is tested once more and its answer returned, so a condition
        // met at the last moment still counts as true.
        return transportCondition().wait_for(lock, *timeout, predicate);
    }
    transportCondition().wait(lock, predicate);
    return true;
}

// logger_ must stay declared before traffic_, as members are built in declaration order and the
// traffic logger is made from *logger_. Each exception code gets a tally of its own, so a flood of
// one does not silence the others.
AbsModbusTransportManager::AbsModbusTransportManager(
    const logger::LoggerManager& loggers, const std::string& loggerName,
    const std::vector<std::string>& trafficTags, const foundation::ConfManager& conf, ModbusManager& modbus,
    ModbusMappingManager& mapping, bridge::core::BridgeEventManager& events, const Clock& clock)
    : logger_(loggers.createSubLogger(loggerName, 0)),
      traffic_(std::make_unique<logger::TrafficLogger>(*logger_, trafficTags, TrafficLevel(conf))),
      conf_(conf),
      modbus_(modbus),
      mapping_(mapping),
      events_(events),
      refusals_{logger::LogTally(kRefusalLogInterval, clock), logger::LogTally(kRefusalLogInterval, clock),
                logger::LogTally(kRefusalLogInterval, clock)} {}

// The transport thread must have ended and been joined before this runs: it calls virtual methods
// of the derived class and uses framed_, and destroying a joinable std::thread terminates the
// process.
AbsModbusTransportManager::~AbsModbusTransportManager() {
    for (const int socket : framed_) {
        if (socket >= 0) {
            ::close(socket);
        }
    }
}

bool AbsModbusTransportManager::init() {
    if (initialized_) {
        logger_->warn() << "Transport already initialized, ignoring duplicate init() call";
        return true;
    }
    // Set before the configuration is read, so that a disabled transport counts as initialized and
    // isEnabled() answers false without logging.
    initialized_ = true;
    if (!conf_.getValueOrDefault(getEnabledConfItem(), false)) {
        logger_->info() << "Transport is disabled in configuration.";
        return true;
    }
    if (!openTransport()) {
        failedToOpen_ = true;
        return false;
    }
    enabled_ = true;
    return true;
}

bool AbsModbusTransportManager::isEnabled() const {
    if (!initialized_) {
        logger_->info() << "Transport not initialized, cannot start";
        return false;
    }
    return enabled_;
}

bool AbsModbusTransportManager::start() {
    if (running_) {
        logger_->warn() << "Transport already running, ignoring duplicate start() call";
        return false;
    }
    if (!isEnabled()) {
        return false;
    }
    // Set before the thread exists, because run() tests it before its first pass; were it still
    // false, the loop would end at once.
    running_ = true;
    running_ = startThread();
    logger_->info() << "Transport " << (running_ ? "started successfully" : "failed to start");
    return running_;
}

bool AbsModbusTransportManager::startThread() {
    {
        // Counted before the thread is created, so a waiter cannot see zero between a successful
        // start and the thread's first step.
        std::lock_guard lock(transportMutex());
        ++gRunningThreads;
    }
    try {
        thread_ = std::thread([this]() {
            bool ok = false;
            // An exception leaving a thread function would terminate the process. Caught here, it
            // leaves ok false, so the failure line follows and the count below is still taken
            // back.
            try {
                ok = run();
            } catch (const std::exception& e) {
                logger_->error() << "Exception caught in transport thread: " << e.what();
            }
            if (!ok) {
                logger_->error() << "Transport failed during operation.";
            }
            {
                std::lock_guard lock(transportMutex());
                --gRunningThreads;
            }
            // Notified after the mutex is released, so a woken waiter need not block on it again.
            // The count changed under the mutex, so a waiter cannot miss the change between its
            // test and its sleep.
            transportCondition().notify_all();
        });
    } catch (const std::system_error& e) {
        logger_->error() << "Failed to create thread for transport: " << e.what();
        // The lambda never ran, so nothing else takes back the count added above.
        std::lock_guard lock(transportMutex());
        --gRunningThreads;
        return false;
    }
    return true;
}

bool AbsModbusTransportManager::run() {
    if (!initialized_) {
        logger_->error() << "Transport not initialized, cannot run";
        return false;
    }
    // Both a stop and a false from runOnce() end the loop, and either way run() returns true: the
    // "failed during operation" line is for an exception or a missing init().
    while (running_ && runOnce()) {
    }
    // The last chance to tell counts whose interval has not passed yet; they would otherwise be
    // lost with the thread.
    logOverdueTallies(true);
    logger_->debug() << "Thread is ending";
    return true;
}

void AbsModbusTransportManager::logRefusal(std::uint8_t exceptionCode, const std::string& why) {
    // Codes 1 to 3 map to indexes 0 to 2. Code 0 has to be turned away, as subtracting 1 from it
    // would index far outside the array.
    if (exceptionCode == 0 || exceptionCode > refusals_.size()) {
        return;
    }
    // Zero means the tally keeps the refusal for a later line. Otherwise it is the number this
    // line stands for, itself included: 1 prints no count, 5 prints "5 requests refused".
    const std::uint64_t told = countTally(refusals_[exceptionCode - 1U]);
    if (told == 0) {
        return;
    }
    auto line = logger_->warn();
    line << why << " (exception 0" << static_cast<int>(exceptionCode);
    if (told > 1) {
        line << "; " << told << " requests refused with it since its last line";
    }
    line << ")";
}

bool AbsModbusTransportManager::tallyWaiting() {
    // Recomputed only after a count or a tell; between those the tallies cannot have changed, so
    // the stored answer still holds.
    if (ownTalliesMoved_) {
        ownTallyWaiting_ = ownTallyWaiting();
        ownTalliesMoved_ = false;
    }
    // The store's tallies are counted by every transport's thread: asked each time.
    return ownTallyWaiting_ || modbus_.tallyWaiting();
}

bool AbsModbusTransportManager::ownTallyWaiting() const {
    return std::any_of(refusals_.begin(), refusals_.end(),
                       [](const logger::LogTally& tally) { return tally.waiting(); });
}

std::uint64_t AbsModbusTransportManager::countTally(logger::LogTally& tally, std::uint64_t amount) {
    // Counting on a tally directly would skip this flag, and tallyWaiting() could go on answering
    // from its old result.
    ownTalliesMoved_ = true;
    return tally.count(amount);
}

void AbsModbusTransportManager::logOverdueTallies(bool atStop) {
    // tell() can empty a tally, so the stored answer has to be looked at again after this pass.
    ownTalliesMoved_ = true;
    for (std::size_t i = 0; i < refusals_.size(); ++i) {
        if (const std::uint64_t told = refusals_[i].tell(atStop); told != 0) {
            logger_->warn() << told << " more requests refused with exception 0" << (i + 1)
                            << " since its last line";
        }
    }
    modbus_.logOverdueTallies(atStop);
}

template <class Reply>
int AbsModbusTransportManager::replyFramed(modbus_t* context, const std::uint8_t* request, int requestLength,
                                           const Reply& reply) {
    std::string line = "Request ADU ";
    AppendFrame(line, request, static_cast<std::size_t>(std::max(requestLength, 0)));
    // The pair is made once and reused. If that fails, the reply goes straight to the client and
    // only its bytes are missing from the traffic line; framed_ is back at -1, so the next request
    // tries again.
    if (framed_[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, framed_.data()) != 0) {
        framed_ = {-1, -1};
        const int count = reply();
        const int error = errno;
        traffic_->log(foundation::LogLevel::TRACE,
                      line + "; reply ADU not caught: " + modbus_strerror(error));
        errno = error;
        return count;
    }
    const int client = modbus_get_socket(context);
    // libmodbus now writes its reply into the pair instead of to the client. The client's
    // descriptor must be put back right after, as the context reads the next request from it.
    modbus_set_socket(context, framed_[0]);
    int count = reply();
    // Saved at once: the calls that follow can overwrite errno before the caller reads it.
    int error = errno;
    modbus_set_socket(context, client);
    std::array<std::uint8_t, MODBUS_MAX_ADU_LENGTH> frame{};
    if (count > 0) {
        // MSG_DONTWAIT keeps the serving thread from blocking should the pair hold no bytes
        // despite a positive count.
        const ssize_t caught = ::recv(framed_[1], frame.data(), frame.size(), MSG_DONTWAIT);
        ssize_t sent = caught;
        if (caught > 0) {
            // MSG_NOSIGNAL turns a connection closed by the client into an EPIPE error instead of
            // a SIGPIPE, which by default ends the process.
            sent = ::send(client, frame.data(), static_cast<std::size_t>(caught), MSG_NOSIGNAL);
            if (sent < 0 && errno == ENOTSOCK) {
                sent = ::write(client, frame.data(), static_cast<std::size_t>(caught));  // a serial line
            }
        }
        // A part sent is a failure too: with 9 bytes caught and 5 sent, count becomes -1 and the
        // error EMBBADDATA, as no call set errno. When recv or send itself failed, sent is
        // negative and errno tells why.
        if (caught != count || sent != caught) {
            error = sent < 0 ? errno : EMBBADDATA;
            count = -1;
        }
        line += "; reply ADU ";
        AppendFrame(line, frame.data(), static_cast<std::size_t>(std::max<ssize_t>(caught, 0)));
        if (count < 0) {
            line += " (not sent)";
        }
    } else {
        line += count == 0 ? "; no reply" : "; reply ADU not sent";
    }
    traffic_->log(foundation::LogLevel::TRACE, line);
    // Logging may have changed errno, and handleRequest() reads it right after this returns.
    errno = error;
    return count;
}

int AbsModbusTransportManager::handleRequest(modbus_t* context, const std::uint8_t* request,
                                             int requestLength, const std::uint8_t* pdu,
                                             std::uint8_t pduLength, bool tracing,
                                             std::optional<std::uint64_t> receivedAtCheck) {
    if (activity_ == nullptr) {
        activity_ = &events_.comActivity();
    }
    activity_->received();
    const ModbusCommand command = ModbusCommand::FromPdu(pdu, pduLength, *logger_, *traffic_);
    // Per request: no line object while TRACE is off.
    if (tracing) {
        logger_->trace() << "Parsed " << command;
    }
    // A refusal without a reason, as for function 0x02, is answered but neither logged nor
    // tallied.
    if (command.exceptionCode != 0 && !command.refusal.empty()) {
        logRefusal(command.exceptionCode, command.refusal);
    }

    // The frames' line: per request the traffic logger's level is read once, before anything else.
    const bool framed = traffic_->isLevelEnabled(foundation::LogLevel::TRACE);
    int count = 0;
    int sendErrno = 0;
    std::uint8_t exceptionCode = command.exceptionCode;
    {
        // Held until the reply is sent, since modbus_reply reads the tables that execute() and
        // update() prepare, and may write them itself for a write request.
        std::lock_guard lock(mapping_.mutex());
        if (exceptionCode == 0) {
            const ModbusResponse response = modbus_.execute(command, mapping_.mapping(), receivedAtCheck);
            if (tracing) {
                std::ostringstream values;
                for (std::size_t i = 0; i < response.readValues.size(); ++i) {
                    values << (i == 0 ? "" : ", ") << response.readValues[i];
                }
                // Two lines, so that every line of the console begins with its level.
                logger_->trace() << "response.readValues.size(): " << response.readValues.size();
                logger_->trace() << "Updating " << command.quantity << " register(s) starting at "
                                 << command.startAddress << " with value(s): " << values.str();
            }
            // Must come before modbus_reply, which takes the values of a read from the tables and
            // not from the response.
            mapping_.update(command.operation, command.startAddress, response.readValues);
            exceptionCode = response.exceptionCode;
            if (exceptionCode == 0) {
                if (framed) [[unlikely]] {
                    count = replyFramed(context, request, requestLength, [&] {
                        return modbus_reply(context, request, requestLength, mapping_.mapping());
                    });
                } else {
                    count = modbus_reply(context, request, requestLength, mapping_.mapping());
                }
                // Read before the traffic line below, which could change it.
                sendErrno = errno;
                logger::TrafficLogger::Line(*traffic_, 1, {"Normal response byte count:", count});
            }
        }
        // Not an else: the code may come from decoding or from execute(), and both end in the same
        // exception reply.
        if (exceptionCode != 0) {
            if (framed) [[unlikely]] {
                count = replyFramed(context, request, requestLength, [&] {
                    return replyException(context, request, requestLength, pdu, exceptionCode);
                });
            } else {
                count = replyException(context, request, requestLength, pdu, exceptionCode);
            }
            sendErrno = errno;
            logger::TrafficLogger::Line(*traffic_, 1, {"Exception response byte count:", count});
        }
    }
    // A count of 0 is no error: libmodbus sent nothing, and no reply was due.
    if (count < 0) {
        logger_->error() << "Failed to send reply: " << modbus_strerror(sendErrno);
    } else if (tracing) {
        if (exceptionCode == 0) {
            logger_->trace() << "Sent normal response of " << count << " bytes.";
        } else {
            std::ostringstream hex;
            // Padded to two digits, so code 2 is shown as 0x02.
            hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(exceptionCode);
            logger_->trace() << "Sent exception response (code: 0x" << hex.str() << ") of " << count
                             << " bytes.";
        }
    }
    activity_->sent();
    return count;
}

}  // namespace qim::modbusgate
