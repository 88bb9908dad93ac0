#pragma once

// The test servers' control channel: standard input, read without waiting; its end ends the server.

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bacnet::testing {

// Takes what standard input holds now; complete lines are appended to lines (when given), the rest
// stays in partial. False once standard input is closed: the test is over.
inline bool readStdinLines(std::string& partial, std::vector<std::string>* lines) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    while (poll(&in, 1, 0) > 0) {
        char c;
        if (read(STDIN_FILENO, &c, 1) <= 0) {
            return false;
        }
        if (c != '\n') {
            partial += c;
        } else if (lines) {
            lines->push_back(partial);
            partial.clear();
        } else {
            partial.clear();
        }
    }
    return true;
}

}  // namespace bacnet::testing
