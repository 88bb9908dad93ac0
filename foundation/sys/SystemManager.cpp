#include "foundation/sys/SystemManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <thread>

extern char** environ;

namespace qim::foundation {

namespace {
struct PipeCloser {
    int* status;
    void operator()(FILE* pipe) const {
        const int result = ::pclose(pipe);
        if (status != nullptr) {
            *status = result;
        }
    }
};
}  // namespace

SystemManager::SystemManager(const AbsLogger& logger, std::string rebootCommand)
    : logger_(logger.createSubLogger("sys", 0)), rebootCommand_(std::move(rebootCommand)) {}

bool SystemManager::init() { return true; }

ReusableThreadResult::Enum SystemManager::reboot(int delaySeconds, std::function<void()> onFailure) {
    return rebootThread_.start(false, *logger_, &SystemManager::RebootWorker, delaySeconds, this,
                               std::move(onFailure));
}

int SystemManager::ExecuteCommand(const std::string& commandLine, std::ostream& out,
                                  const AbsLogger& logger) {
    try {
        // "e": the pipe does not leak into programs that other threads start meanwhile.
        FILE* raw = ::popen(commandLine.c_str(), "re");
        if (raw == nullptr) {
            logger.error() << "Failed to open pipe for command: " << commandLine;
            return -1;
        }
        int status = -1;
        {
            // Closed (and the shell waited for) also when the output stream throws.
            std::unique_ptr<FILE, PipeCloser> pipe(raw, PipeCloser{&status});
            char buffer[128];
            while (std::fgets(buffer, sizeof(buffer), pipe.get()) != nullptr) {
                out << buffer;
            }
        }
        return status;
    } catch (const std::exception& e) {
        logger.error() << "Exception caught: " << e.what();
        logger.error() << "Failed to open pipe for command: " << commandLine;
        return -1;
    }
}

std::string SystemManager::QuoteWord(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

int SystemManager::ExecuteCommandLine(const std::vector<std::string>& words, std::ostream& out,
                                      const AbsLogger& logger) {
    return ExecuteCommand(QuotedLine(words), out, logger);
}

std::string SystemManager::DescribeStatus(int status) {
    if (status == kTimedOut) {
        return "no end within its time";
    }
    if (status == -1) {
        return "not run";
    }
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const char* name = ::strsignal(WTERMSIG(status));
        return "signal " + std::to_string(WTERMSIG(status)) +
               (name != nullptr ? std::string(" (") + name + ")" : "");
    }
    return "status " + std::to_string(status);
}

std::string SystemManager::QuotedLine(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) {
            line += ' ';
        }
        line += QuoteWord(word);
    }
    return line;
}

namespace {

// Whether the process has ended, without reaping it: until it is reaped its id (and so the id of
// its process group) cannot be given to another process.
bool HasEnded(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == pid;
        }
        if (errno != EINTR) {
            return true;  // nothing left to wait for
        }
    }
}

// A descriptor that becomes readable when the process ends; -1 where the system has none.
int ExitDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

int SystemManager::ExecuteCommandLineWithin(const std::vector<std::string>& words,
                                            std::chrono::milliseconds limit, std::ostream& out,
                                            const AbsLogger& logger) {
    return ExecuteCommandLineWithin(words, CommandLimits{limit}, out, logger);
}

namespace {

// The leader of a command's process group: it waits for a line from the program, which it gets once the
// command has ended; an end of its input without one means that the program has gone (a crash, a kill
// -9: the kernel closed its end), and it kills the whole group, so that no part of the command outlives
// the program.
constexpr const char* kGroupGuard = "read line || kill -9 0";

void CloseBoth(const int fds[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

void Reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int SystemManager::ExecuteCommandLineWithin(const std::vector<std::string>& words,
                                            const CommandLimits& limits, std::ostream& out,
                                            const AbsLogger& logger) {
    using Clock = std::chrono::steady_clock;
    std::string line = QuotedLine(words);
    if (limits.groups != nullptr && limits.groups->stopped()) {
        return -1;  // the program stops: nothing more runs
    }
    int fds[2];
    int guard[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        logger.error() << "Failed to open pipe for command: " << line;
        return -1;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, guard) != 0) {
        CloseBoth(fds);
        logger.error() << "Failed to open pipe for command: " << line;
        return -1;
    }
    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string guardScript = kGroupGuard;
    // The group's leader first, in a group of its own: a command past its limit is killed with it and
    // everything it started.
    pid_t leader = -1;
    {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, guard[1], STDIN_FILENO);
        ::posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        char* argv[] = {shell.data(), dashC.data(), guardScript.data(), nullptr};
        const int spawned = ::posix_spawn(&leader, shell.c_str(), &actions, &attributes, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        ::close(guard[1]);
        if (spawned != 0) {
            ::close(guard[0]);
            CloseBoth(fds);
            logger.error() << "Failed to open pipe for command: " << line;
            return -1;
        }
    }
    // Everything the command's process needs is made before it is forked: between the fork and the exec
    // it may only make calls that are safe in the child of a threaded program.
    char* argv[] = {shell.data(), dashC.data(), line.data(), nullptr};
    const pid_t parent = ::getpid();
    sigset_t none;
    sigemptyset(&none);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    rlimit fileLimit{};
    const bool limitFiles = limits.fileBytes > 0 && ::getrlimit(RLIMIT_FSIZE, &fileLimit) == 0;
    if (limitFiles) {
        const auto bytes = static_cast<rlim_t>(limits.fileBytes);
        fileLimit.rlim_cur =
            fileLimit.rlim_max == RLIM_INFINITY ? bytes : std::min(bytes, fileLimit.rlim_max);
        fileLimit.rlim_max = fileLimit.rlim_cur;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // It dies with the thread that waits for it (PR_SET_PDEATHSIG); what it starts, the leader kills.
        if (::setpgid(0, leader) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent ||
            (limitFiles && ::setrlimit(RLIMIT_FSIZE, &fileLimit) != 0)) {
            ::_exit(127);
        }
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::sigaction(SIGPIPE, &byDefault, nullptr);
        if (::dup2(fds[1], STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        ::execve(shell.c_str(), argv, environ);
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = -1;
    if (pid < 0) {
        ::close(fds[0]);
        ::kill(-leader, SIGKILL);
        ::close(guard[0]);
        Reap(leader, status);
        logger.error() << "Failed to open pipe for command: " << line;
        return -1;
    }
    // Also here, so that it is in the group before a stop can look for it (the child may not have run yet).
    ::setpgid(pid, leader);
    if (limits.groups != nullptr && !limits.groups->enter(leader)) {
        ::kill(-leader, SIGKILL);  // the program stops: nothing more runs
    }
    const auto deadline = Clock::now() + limits.time;
    auto left = [&deadline] {
        return std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    char buffer[256];
    // False once the output has ended or cannot be read.
    auto readOnce = [&] {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0) {
            return errno == EINTR;
        }
        if (n == 0) {
            return false;
        }
        try {
            out.write(buffer, n);
        } catch (const std::exception& e) {
            logger.error() << "Exception caught: " << e.what();
        }
        return true;
    };
    // The command's own end ends the wait: a child it left in the background may hold the output open
    // far longer.
    const int exitFd = ExitDescriptor(pid);
    constexpr long long kExitCheckMs = 10;  // without an exit descriptor
    bool outputOpen = true;
    bool ended = false;
    while (!(ended = HasEnded(pid)) && left() > 0) {
        pollfd watched[2] = {{outputOpen ? fds[0] : -1, POLLIN, 0}, {exitFd, POLLIN, 0}};
        const long long wait = exitFd >= 0 ? left() : std::min(left(), kExitCheckMs);
        const int ready = ::poll(watched, 2, static_cast<int>(wait));
        if (ready > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            outputOpen = readOnce();
        }
    }
    if (ended) {
        // What the command wrote before it ended; a child still writing is not waited for.
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        while (outputOpen && left() > 0) {
            outputOpen = readOnce();
        }
    } else {
        // Before the leader is reaped: the group cannot be anybody else's yet.
        ::kill(-leader, SIGKILL);
    }
    ::close(fds[0]);
    if (exitFd >= 0) {
        ::close(exitFd);
    }
    Reap(pid, status);
    // The leader told that the command has ended: what it left in the background goes on.
    ::send(guard[0], "\n", 1, MSG_NOSIGNAL);
    ::close(guard[0]);
    if (limits.groups != nullptr) {
        limits.groups->leave(leader);
    }
    int leaderStatus = 0;
    Reap(leader, leaderStatus);
    return ended ? status : kTimedOut;
}

void SystemManager::RebootWorker(int delaySeconds, SystemManager* manager, std::function<void()> onFailure) {
    const AbsLogger& log = *manager->logger_;
    ::sync();
    if (delaySeconds > 0) {
        // sleep_for resumes after a signal for the time left.
        std::this_thread::sleep_for(std::chrono::seconds(delaySeconds));
    }
    log.info("Executing reboot command...");
    std::ostringstream output;
    const int result = ExecuteCommandLineWithin({manager->rebootCommand_}, kRebootCommandLimit, output, log);
    std::string text = output.str();
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();  // one line on the console for a one-line answer
    }
    log.trace() << text;
    if (result != 0) {
        log.error() << "Reboot command failed: " << DescribeStatus(result);
        if (onFailure) {
            onFailure();
        }
    }
}

}  // namespace qim::foundation
