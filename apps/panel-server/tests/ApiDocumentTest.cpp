// docs/api.md against the router: the routes the REST services declare (and the websocket's path) are
// exactly the routes the document describes, each with a curl line. The program's own start-up runs in
// this process on the fixture's root, so that the services are the ones the server registers.
// Then the document as an integrator runs it: every command line of it in order, by one shell, against
// the real program on the local run's root, each curl line answering the status its comment names.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/panel-server/services/ApiServices.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/HttpServerManager.h"
#include "apps/panel-server/shell/WebSocketManager.h"
#include "apps/panel-server/tests/LocalRunRoot.h"
#include "apps/panel-server/tests/PanelServerFixture.h"
#include "testing/ChildProcess.h"
#include "testing/CommandStub.h"
#include "testing/TempRoot.h"

namespace qim::panel::testing {
namespace {

constexpr const char* kApiPrefix = "/api/v1";
constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD"};

// One "### METHOD /path" heading of the document and the text of its section.
struct DocumentedRoute {
    std::string route;  // "METHOD /path"
    std::string section;
};

// The route a heading names, or empty.
std::string HeadingRoute(const std::string& line) {
    if (line.rfind("### ", 0) != 0) {
        return {};
    }
    const std::string heading = line.substr(4);
    for (const char* method : kMethods) {
        if (heading.rfind(std::string(method) + " /", 0) == 0 &&
            heading.find(' ', std::strlen(method) + 1) == std::string::npos) {
            return heading;
        }
    }
    return {};
}

// Each route's section runs from its heading to the next heading of any kind.
std::vector<DocumentedRoute> DocumentedRoutes(const std::string& text) {
    std::vector<DocumentedRoute> routes;
    bool inRoute = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#", 0) == 0) {
            const std::string route = HeadingRoute(line);
            inRoute = !route.empty();
            if (inRoute) {
                routes.push_back(DocumentedRoute{route, {}});
            }
            continue;
        }
        if (inRoute) {
            routes.back().section += line + "\n";
        }
    }
    return routes;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ApiDocumentTest : public PanelServerTest {};

TEST_F(ApiDocumentTest, EveryRouteOfTheRouterIsDocumentedWithACurlLineAndNoOther) {
    ASSERT_TRUE(GlobalManager::CreateInstance());
    // Whether the server came up in time does not matter here: the services are made before it listens.
    GlobalManager& global = GlobalManager::GetInstance();

    // The services and their declarations, as HttpServerManager::init makes them.
    ApiRoutes v1;
    for (const auto& service : CreateApiServices(*global.getHttpServerManager().getLogger())) {
        service->registerRoutes(v1);
    }
    std::multiset<std::string> registered;
    for (const auto& route : v1.routes()) {
        registered.insert(route.method + " " + kApiPrefix + route.path);
    }
    registered.insert(std::string("GET ") + WebSocketManager::kPath);
    global.getHttpServerManager().stop();
    EXPECT_GT(registered.size(), 40u);

    const std::string text = ReadFile(qim::testing::SourceDir() / "docs/api.md");
    ASSERT_FALSE(text.empty());
    std::multiset<std::string> documented;
    for (const auto& route : DocumentedRoutes(text)) {
        documented.insert(route.route);
        EXPECT_NE(("\n" + route.section).find("\n    curl "), std::string::npos)
            << route.route << " has no curl line";
    }

    std::vector<std::string> undocumented;
    std::vector<std::string> unknown;
    for (const auto& route : registered) {
        if (documented.count(route) != 1) {
            undocumented.push_back(route);
        }
    }
    for (const auto& route : documented) {
        if (registered.count(route) != 1) {
            unknown.push_back(route);
        }
    }
    EXPECT_TRUE(undocumented.empty())
        << "registered, not documented once: " << ::testing::PrintToString(undocumented);
    EXPECT_TRUE(unknown.empty()) << "documented, not registered once: " << ::testing::PrintToString(unknown);
}

// One command line of the document's code blocks (indented by four spaces).
struct CommandLine {
    int number = 0;  // in docs/api.md, from 1
    std::string text;
    bool curl = false;
    int status = 0;  // the status its trailing comment names ("# 204 ..."), 0 when none
};

int CommentStatus(const std::string& line) {
    const auto hash = line.rfind(" # ");
    if (hash == std::string::npos) {
        return 0;
    }
    const std::string digits = line.substr(hash + 3, 3);
    const bool three = digits.size() == 3 && digits.find_first_not_of("0123456789") == std::string::npos &&
                       (line.size() == hash + 6 || line[hash + 6] == ' ');
    return three ? std::stoi(digits) : 0;
}

std::vector<CommandLine> CommandLines(const std::string& text) {
    std::vector<CommandLine> lines;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.rfind("    ", 0) == 0 && line.find_first_not_of(' ') != std::string::npos) {
            const std::string command = line.substr(4);
            const bool curl = command.rfind("curl ", 0) == 0 || command.find("$(curl ") != std::string::npos;
            lines.push_back(CommandLine{number, command, curl, CommentStatus(command)});
        }
    }
    return lines;
}

// The status of the last answer in a file of curl's -D (the headers as received).
std::optional<int> ReceivedStatus(const std::string& headers) {
    std::optional<int> status;
    std::istringstream in(headers);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("HTTP/", 0) == 0 && line.find(' ') != std::string::npos) {
            status = std::atoi(line.c_str() + line.find(' ') + 1);
        }
    }
    return status;
}

// The status the line itself prints: its -w '...%{http_code}\n' last, or the status line of -i or -I first.
std::optional<int> PrintedStatus(const std::string& command, const std::string& out) {
    if (command.find("%{http_code}") != std::string::npos) {
        const auto end = out.find_last_not_of('\n');
        if (end == std::string::npos) {
            return std::nullopt;
        }
        const auto start = out.rfind('\n', end);
        return std::atoi(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    }
    if (out.rfind("HTTP/", 0) == 0 && out.find(' ') != std::string::npos) {
        return std::atoi(out.c_str() + out.find(' ') + 1);
    }
    return std::nullopt;
}

// The local run's root with the test suite's stand-ins of the appliance's commands, which the local run
// itself lacks (there the time routes answer 500 and a firmware installation fails, as the comments say).
class ApiDocumentRunTest : public LocalRunRoot {
protected:
    void SetUp() override {
        LocalRunRoot::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const std::string hook = runPanelServerHook(true);
        ASSERT_NE(hook.find("exit 0"), std::string::npos) << hook;
        rauc = std::make_unique<qim::testing::CommandStub>(*root, "rauc");
        reboot = std::make_unique<qim::testing::CommandStub>(*root, "reboot");
        timedatectl = std::make_unique<qim::testing::CommandStub>(*root, "timedatectl");
        timedatectl->setOutput("Europe/Helsinki\n");
        timeSetSave = std::make_unique<qim::testing::CommandStub>(*root, "time-set-save.sh");
        zoneList = std::make_unique<qim::testing::CommandStub>(*root, "datetime-tz-list-detail-json.sh");
        zoneList->setOutput(R"([{"name": "Europe/Helsinki", "offset": "+02:00"}])");
        startServer();
    }

    std::unique_ptr<qim::testing::CommandStub> rauc;
    std::unique_ptr<qim::testing::CommandStub> reboot;
    std::unique_ptr<qim::testing::CommandStub> timedatectl;
    std::unique_ptr<qim::testing::CommandStub> timeSetSave;
    std::unique_ptr<qim::testing::CommandStub> zoneList;
};

TEST_F(ApiDocumentRunTest, EveryCurlLineAnswersTheStatusItsCommentNamesInDocumentOrder) {
    const std::vector<CommandLine> lines = CommandLines(ReadFile(qim::testing::SourceDir() / "docs/api.md"));
    ASSERT_GT(lines.size(), 40u);

    // Each line runs in the shell as printed, its output and status kept apart; curl is the real one, which
    // also writes the headers it received (-D) for the test and gives up after a bound. Only the server's
    // address is the test's own.
    const std::filesystem::path work = root->path() / "integrator";
    std::filesystem::create_directories(work);
    // The one file the document leaves to the integrator: "a RAUC bundle of yours".
    std::ofstream(work / "update.raucb", std::ios::binary) << std::string(4096, 'b');
    std::string script = "cd " + Quote(work.string()) +
                         "\ncurl() { command curl --max-time 60 -D \"$doc_headers\" \"$@\"; }\n";
    bool urlSet = false;
    for (const auto& line : lines) {
        std::string command = line.text;
        if (command.rfind("URL=http://127.0.0.1:18080 ", 0) == 0) {
            command.replace(0, std::strlen("URL=http://127.0.0.1:18080"), "URL=" + url(""));
            urlSet = true;
        }
        const std::string base = Quote((work / std::to_string(line.number)).string());
        script += "doc_headers=" + base + ".headers\n{\n" + command + "\n} >" + base + ".out 2>" + base +
                  ".err\necho $? >" + base + ".rc\n";
    }
    ASSERT_TRUE(urlSet) << "the document sets no URL=http://127.0.0.1:18080";
    std::ofstream(work / "run.sh") << script;
    qim::testing::ChildProcess shell({"/bin/bash", (work / "run.sh").string()}, work / "run.log");
    ASSERT_TRUE(shell.started());
    ASSERT_EQ(shell.exitCode(std::chrono::minutes(5)), 0) << ReadFile(work / "run.log");

    int curlLines = 0;
    for (const auto& line : lines) {
        const std::string base = (work / std::to_string(line.number)).string();
        const std::string out = ReadFile(base + ".out");
        SCOPED_TRACE("docs/api.md:" + std::to_string(line.number) + ": " + line.text +
                     "\nprinted: " + out.substr(0, 1000) + "\nerrors: " + ReadFile(base + ".err"));
        // A line that bounds its own time (the websocket's) ends by it, with curl's status 28.
        const bool bounded = line.text.find(" --max-time ") != std::string::npos;
        EXPECT_EQ(ReadFile(base + ".rc"), bounded ? "28\n" : "0\n");
        if (!line.curl) {
            continue;
        }
        ++curlLines;
        EXPECT_NE(line.status, 0) << "the curl line names no status in a trailing comment (# 200)";
        EXPECT_EQ(ReceivedStatus(ReadFile(base + ".headers")), line.status);
        const auto printed = PrintedStatus(line.text, out);
        if (printed) {
            EXPECT_EQ(*printed, line.status);
        }
    }
    EXPECT_GT(curlLines, 40);
    // The lines that need the appliance reached its stand-ins.
    EXPECT_TRUE(qim::testing::waitFor([&] { return rauc->calls().size() == 1; })) << log();
    EXPECT_TRUE(qim::testing::waitFor([&] { return reboot->calls().size() == 1; })) << log();
}

}  // namespace
}  // namespace qim::panel::testing
