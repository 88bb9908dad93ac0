/*
 * Runs the Ctrl+C handling in a real child process, since some of the expected outcomes are the
 * death of the process by a signal. A test spawns the helper program in one of its modes, reads
 * its standard output through a pipe, sends signals where the mode needs them, and then judges the
 * wait status together with the text.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/WaitFor.h"

namespace {

// The caller owns both: it has to reap the process and close the read end of the pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child Spawn(const char* mode) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copy dup2 makes on
    // standard output does not inherit the flag and stays open.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execl(APP_FRAME_TEST_CHILD, APP_FRAME_TEST_CHILD, mode, static_cast<char*>(nullptr));
        // Reached only if execl failed; _exit leaves without running the exit handlers copied from
        // the test process.
        _exit(127);
    }
    close(fds[1]);
    child.out = fds[0];
    // Non-blocking, so that ReadAll can be polled while the child is alive and silent.
    fcntl(child.out, F_SETFL, O_NONBLOCK);
    return child;
}

// Appends to what earlier calls read, so a line that arrives in two pieces is still found; stops
// at end of file or when the pipe is empty for now.
std::string ReadAll(int fd, std::string& acc) {
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        acc.append(buffer, static_cast<size_t>(n));
    }
    return acc;
}

// Polls for up to ten seconds and reaps the child; one that hangs is killed and reaped, so the
// test fails instead of blocking.
int WaitStatus(pid_t pid) {
    int status = 0;
    const bool ended = qim::testing::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                             std::chrono::seconds(10));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "child did not end";
    }
    return status;
}

TEST(SigintStop, OneInterruptWakesTheWaitingThreadAndTheProgramEndsNormally) {
    Child child = Spawn("wait");
    std::string out;
    // The child prints this line after installing its handler; a SIGINT sent earlier could meet
    // the default action and kill it.
    ASSERT_TRUE(qim::testing::waitFor(
        [&] { return ReadAll(child.out, out).find("waiting\n") != std::string::npos; }));
    kill(child.pid, SIGINT);
    const int status = WaitStatus(child.pid);
    ReadAll(child.out, out);
    close(child.out);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "waiting\nstop requested\n");
}

TEST(SigintStop, ASecondInterruptEndsTheProcessAtOnce) {
    Child child = Spawn("twice");
    const int status = WaitStatus(child.pid);
    std::string out;
    ReadAll(child.out, out);
    close(child.out);
    // The missing "still alive" shows that the second raise never returned.
    EXPECT_EQ(out, "first handled: 1\n");
    ASSERT_TRUE(WIFSIGNALED(status)) << out;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(SigintStop, SigtermKeepsItsDefaultAction) {
    Child child = Spawn("wait");
    std::string out;
    ASSERT_TRUE(qim::testing::waitFor(
        [&] { return ReadAll(child.out, out).find("waiting\n") != std::string::npos; }));
    kill(child.pid, SIGTERM);
    const int status = WaitStatus(child.pid);
    close(child.out);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
