#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qim::panel {

// Declared only: the sensor models' CSV reader returns these entries, so their header includes this one.
class SensorData;

// One sensor line of an imported CSV file: the sensor to create and the global device index its line asked
// for, if any.
struct SensorImportEntry {
    std::optional<std::int32_t> globalIndex;
    std::shared_ptr<const SensorData> sensor;
    std::size_t line = 0;  // its line in the file, the header being line 1
};

// A line of an imported CSV file that the reader could not take, and why (a short text of its own, never
// the line's cells).
struct SkippedCsvLine {
    std::size_t line = 0;
    std::string reason;
};

// How an import treats the sensors of the brand already in place: "add" keeps them, "replace" deletes them
// first and honours the requested global indexes.
struct SensorsCsvImportMode {
    enum class Enum : int { Add = 0, Replace = 1 };

    // Exactly "add" or "replace"; any other text, other letter cases too, gives nothing.
    static std::optional<Enum> FromString(const std::string& text) {
        if (text == "add") {
            return Enum::Add;
        }
        if (text == "replace") {
            return Enum::Replace;
        }
        return std::nullopt;
    }
};

}  // namespace qim::panel
