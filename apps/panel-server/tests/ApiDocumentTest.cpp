// docs/api.md against the router: the routes the REST services declare (and the websocket's path) are
// exactly the routes the document describes, each with a curl line. The program's own start-up runs in
// this process on the fixture's root, so that the services are the ones the server registers.
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/panel-server/services/ApiServices.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/HttpServerManager.h"
#include "apps/panel-server/shell/WebSocketManager.h"
#include "apps/panel-server/tests/PanelServerFixture.h"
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

    std::ifstream file(qim::testing::SourceDir() / "docs/api.md");
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    std::multiset<std::string> documented;
    for (const auto& route : DocumentedRoutes(text.str())) {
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

}  // namespace
}  // namespace qim::panel::testing
