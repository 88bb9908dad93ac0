// ReadProperty and ReadPropertyMultiple load from several clients: Present_Value spread over the
// server's objects, Present_Value and Status_Flags of ten objects, and ALL of one object. Prints
// requests per second and latency percentiles for the library's test server (started here with 5000
// Analog Inputs) and, with --reference HOST:PORT, the same for that server side by side. The object
// set comes from the server's Object_List, read first, so the same run fits any server.
// Usage: bacnet_read_bench [--clients N] [--seconds S] [--objects N] [--reference HOST:PORT]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/stack/bench/ReadLoad.h"
#include "testing/ChildProcess.h"

using namespace bacnet;
using namespace bacnet::bench;

int main(int argc, char** argv) {
    unsigned clients = 4;
    unsigned seconds = 5;
    unsigned objectCount = 5000;
    std::string reference;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--clients") clients = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (key == "--seconds") seconds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (key == "--objects") objectCount = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (key == "--reference") reference = argv[i + 1];
    }
    setenv("BACNET_DATALINK", "bip", 1);
    setenv("BACNET_IFACE", "127.0.0.1", 1);
    setenv("BACNET_IP_PORT", "0", 1);
    qim::testing::ChildProcess server({BACNET_TEST_SERVER, "10000", std::to_string(objectCount)});
    std::optional<std::string> line;
    while ((line = server.readLine(std::chrono::seconds(10))) && line->rfind("PORT ", 0) != 0) {
    }
    if (!line) {
        std::fprintf(stderr, "read bench: the test server did not start\n");
        return 1;
    }
    std::vector<ObjectId> objects;
    const auto ours = runAll(Target{"127.0.0.1", static_cast<uint16_t>(std::stoul(line->substr(5)))}, clients,
                             seconds, objects);
    std::vector<Figures> theirs;
    std::vector<ObjectId> theirObjects;
    if (!reference.empty()) theirs = runAll(parseTarget(reference), clients, seconds, theirObjects);
    printFigures(clients, seconds, objects.size(), ours,
                 reference.empty() ? std::nullopt : std::optional<size_t>(theirObjects.size()), theirs);
    return ours.empty() ? 1 : 0;
}
