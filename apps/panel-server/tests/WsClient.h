#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/ChildProcess.h"

namespace qim::panel::testing {

// One websocket connection made by Debian's websocket-client module (tests/ws_client.py), a client
// nobody here wrote. The first line says how the upgrade went; then one line per frame received.
class WsClient {
public:
    WsClient(const std::string& url, const std::vector<std::string>& headers,
             const std::optional<std::string>& subprotocols = std::nullopt) {
        std::vector<std::string> argv{"/usr/bin/python3", WS_CLIENT_SCRIPT, url};
        for (const auto& header : headers) {
            argv.push_back("--header");
            argv.push_back(header);
        }
        if (subprotocols) {
            argv.push_back("--subprotocols");
            argv.push_back(*subprotocols);
        }
        process_ = std::make_unique<qim::testing::ChildProcess>(argv);
        first_ = process_->readLine(std::chrono::seconds(20)).value_or("NO ANSWER");
    }
    ~WsClient() { quit(); }

    // "OPEN <selected subprotocol>", "REFUSED <status>" or "FAILED <reason>".
    const std::string& upgrade() const { return first_; }
    bool open() const { return first_.rfind("OPEN", 0) == 0; }

    // The next line: "TEXT <payload>", "PONG <payload>", "CLOSED <code> <reason>" after a close frame or
    // "CLOSED" when the connection ended without one; nothing when the time is up.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return process_->readLine(limit);
    }
    // The next text frame's JSON; a null value when another line or nothing came.
    nlohmann::json nextEvent(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto line = next(limit);
        if (!line || line->rfind("TEXT ", 0) != 0) {
            return nullptr;
        }
        return nlohmann::json::parse(line->substr(5), nullptr, false);
    }
    // The text frames received before the pong of a ping sent now: what the server queued so far.
    std::vector<nlohmann::json> eventsBeforePong(const std::string& marker) {
        command("ping " + marker);
        std::vector<nlohmann::json> events;
        while (const auto line = next()) {
            if (*line == "PONG " + marker) {
                return events;
            }
            if (line->rfind("TEXT ", 0) == 0) {
                events.push_back(nlohmann::json::parse(line->substr(5), nullptr, false));
            } else {
                break;
            }
        }
        events.push_back("no pong");
        return events;
    }
    // The text frames received until `complete` holds for them (at most for a time far beyond any load),
    // then those received before the pong of a ping sent after that: for events the server pushes from
    // threads of its own, read once the last one awaited came, and still showing any that follow it.
    std::vector<nlohmann::json> eventsUntil(
        const std::function<bool(const std::vector<nlohmann::json>&)>& complete, const std::string& marker,
        std::chrono::milliseconds limit = std::chrono::minutes(2)) {
        std::vector<nlohmann::json> events;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!complete(events)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto line = left.count() > 0 ? next(left) : std::nullopt;
            if (!line || line->rfind("TEXT ", 0) != 0) {
                events.push_back(line.value_or("nothing more"));
                return events;
            }
            events.push_back(nlohmann::json::parse(line->substr(5), nullptr, false));
        }
        for (auto& event : eventsBeforePong(marker)) {
            events.push_back(std::move(event));
        }
        return events;
    }
    void command(const std::string& line) { process_->writeLine(line); }
    // Closes with the handshake and waits for the end.
    bool close() {
        command("close");
        while (const auto line = next()) {
            if (line->rfind("CLOSED", 0) == 0) {
                return true;
            }
        }
        return false;
    }
    void quit() {
        if (process_) {
            command("quit");
            process_->wait(std::chrono::seconds(10));
            process_.reset();
        }
    }

private:
    std::unique_ptr<qim::testing::ChildProcess> process_;
    std::string first_;
};

}  // namespace qim::panel::testing
