// A second process for the frame's signal cases: "wait" installs the Ctrl+C handling and waits for it,
// "twice" raises SIGINT itself, once to ask for the stop and once more, which must end the process.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "apps/core-gate/frame/SigintStop.h"

int main(int argc, char** argv) {
    using qim::app::SigintStop;
    if (argc < 2 || !SigintStop::Install()) {
        return 2;
    }
    if (std::strcmp(argv[1], "wait") == 0) {
        std::printf("waiting\n");
        std::fflush(stdout);
        SigintStop::Wait();
        std::printf("stop requested\n");
        return 0;
    }
    if (std::strcmp(argv[1], "twice") == 0) {
        std::raise(SIGINT);
        SigintStop::Wait();  // returns at once: the request came before the wait
        std::printf("first handled: %d\n", SigintStop::IsStopRequested() ? 1 : 0);
        std::fflush(stdout);
        std::raise(SIGINT);
        std::printf("still alive\n");
        return 0;
    }
    return 2;
}
