#pragma once

#include <fstream>
#include <ios>
#include <memory>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {

// What open() does when the stream is already open in another mode.
enum class ExtFileReopen {
    Refuse,      // the stream's own open fails (logged); the caller closes first
    CloseFirst,  // the file is closed and opened again in the new mode
};

// A read-write file stream bound to a path; a temporary file (deleteOnClose) is removed when the
// object ends. Failures of open are logged at ERROR and reported by the result; callers read and
// write the stream directly and check its state themselves.
template <ExtFileReopen kReopen>
class BasicExtFile {
public:
    // A closed file.
    BasicExtFile(std::string path, const AbsLogger& logger, bool deleteOnClose);
    // Takes over a stream already opened with mode.
    BasicExtFile(std::unique_ptr<std::fstream> stream, std::string path, const AbsLogger& logger,
                 std::ios_base::openmode mode, bool deleteOnClose);
    virtual ~BasicExtFile();
    BasicExtFile(const BasicExtFile&) = delete;
    BasicExtFile& operator=(const BasicExtFile&) = delete;

    // An opened file, or null when it cannot be opened (logged).
    static std::unique_ptr<BasicExtFile> Create(std::string path, std::ios_base::openmode mode,
                                                const AbsLogger& logger, bool deleteOnClose);
    // As Create, empty when it cannot be opened.
    static std::shared_ptr<BasicExtFile> CreateShared(std::string path, std::ios_base::openmode mode,
                                                      const AbsLogger& logger, bool deleteOnClose);
    // A closed file, to be opened later.
    static std::shared_ptr<BasicExtFile> CreateSharedClosed(std::string path, const AbsLogger& logger,
                                                            bool deleteOnClose);

    // True at once when already opened with this mode; false (logged) when the file cannot be opened.
    bool open(std::ios_base::openmode mode);
    void close();
    // The stream's own view of whether its file is open.
    bool isOpen() const;
    // The path made absolute against the working directory; links and dot segments stay.
    std::string getAbsolutePath() const;
    const std::string& getPath() const { return path_; }
    std::fstream& stream() { return *stream_; }

private:
    bool openStream(std::ios_base::openmode mode);

    const AbsLogger& logger_;
    std::unique_ptr<std::fstream> stream_;
    std::ios_base::openmode mode_{};
    bool open_ = false;
    std::string path_;
    bool deleteOnClose_ = false;
};

extern template class BasicExtFile<ExtFileReopen::Refuse>;
extern template class BasicExtFile<ExtFileReopen::CloseFirst>;

}  // namespace qim::foundation

// The programs' file holder: asking for another mode while open fails until close().
using ExtFile = qim::foundation::BasicExtFile<qim::foundation::ExtFileReopen::Refuse>;

namespace qim::files {
// The CSV writer's file holder: asking for another mode closes and reopens.
using ExtFile = qim::foundation::BasicExtFile<qim::foundation::ExtFileReopen::CloseFirst>;
}  // namespace qim::files
