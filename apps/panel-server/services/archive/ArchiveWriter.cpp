/*
 * Turns calls that add directories and files into a ZIP archive, passing the bytes to the caller's
 * sink through libarchive. The public methods forward to Impl, which owns the libarchive handle
 * and a state that never returns to OPEN once it has left it. An entry goes through the path
 * checks, the compression choice if it is a file, then the header and the content; libarchive
 * hands its output to WriteCallback, which calls the sink. A refused path changes nothing, while a
 * failed library call ends the archive. finalize() must come last, because it makes libarchive
 * write the closing records.
 */
#include "apps/panel-server/services/archive/ArchiveWriter.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <cerrno>
#include <exception>
#include <set>

#include "apps/panel-server/services/archive/ArchiveEntryTime.h"
#include "apps/panel-server/services/archive/ArchivePath.h"
#include "apps/panel-server/services/archive/ScopedUtf8Locale.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/TimeUtil.h"

namespace qim::archive {

using foundation::StringUtil;

class ArchiveWriter::Impl : public foundation::NotCopiableNotMovable {
public:
    // Both states after OPEN are final and go with a null handle_, so adding and finalizing check
    // the state before they touch the handle.
    enum class State { OPEN = 0, FINALIZED = 1, FAILED = 2 };

    Impl(const Options& options, AbsArchiveSink& sink, const foundation::AbsLogger& logger)
        : sink_(sink), logger_(logger), format_(options.format) {}

    // Freeing a handle that was not closed makes libarchive write what is pending, so the discard
    // flag has to be set before release().
    ~Impl() override {
        discardOutput_ = true;
        release();
    }

    bool create();
    bool addEntry(const std::string& rawPath, bool directory, const std::string& content,
                  const FileOptions& options);
    bool finalize();

private:
    static la_ssize_t WriteCallback(struct archive* handle, void* self, const void* bytes, size_t length);
    bool fail(const std::string& action);
    bool pathAccepted(const std::string& path, const ScopedUtf8Locale& locale);
    bool selectCompression(Compression compression);
    bool writeEntry(const std::string& path, bool directory, const std::string& content);
    // Clearing the pointer allows a second call: fail() and finalize() release early, and the
    // destructor calls this again.
    void release() {
        if (handle_ != nullptr) {
            archive_write_free(handle_);
            handle_ = nullptr;
        }
    }

    AbsArchiveSink& sink_;
    const foundation::AbsLogger& logger_;
    struct archive* handle_ = nullptr;
    State state_ = State::OPEN;
    ArchiveFormat format_;
    bool discardOutput_ = false;
    // Holds paths as they were written, a directory without its trailing slash, so a file and a
    // directory cannot share a name.
    std::set<std::string> writtenPaths_;
};

// libarchive is C code, so no exception may leave this callback: a sink that throws is logged and
// then handled like one that returned false. In discard mode the whole length is reported as
// taken, so libarchive sees a success while the sink gets nothing.
la_ssize_t ArchiveWriter::Impl::WriteCallback(struct archive* handle, void* self, const void* bytes,
                                              size_t length) {
    auto& impl = *static_cast<Impl*>(self);
    if (impl.discardOutput_) {
        return static_cast<la_ssize_t>(length);
    }
    bool written = false;
    try {
        written = impl.sink_.write(length, bytes);
    } catch (const std::exception& e) {
        impl.logger_.error(std::string("ArchiveWriter: the archive sink threw: ") + e.what());
    } catch (...) {
        impl.logger_.error("ArchiveWriter: the archive sink threw");
    }
    if (!written) {
        // Stored in the handle, so the libarchive call that led here fails with this text as its
        // error.
        archive_set_error(handle, EIO, "the archive sink failed");
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

// Ends the archive after a library failure and returns false, so callers can return its result
// directly. The order matters: the message needs the handle that release() frees, and the discard
// flag must be set before that release, which could otherwise push pending bytes into the sink.
bool ArchiveWriter::Impl::fail(const std::string& action) {
    state_ = State::FAILED;
    logger_.error("ArchiveWriter: cannot " + action + ": " + ArchivePath::LibraryError(handle_));
    discardOutput_ = true;
    release();
    return false;
}

bool ArchiveWriter::Impl::create() {
    handle_ = archive_write_new();
    // There is no handle to ask for an error text yet, so this case does not go through fail().
    if (handle_ == nullptr) {
        state_ = State::FAILED;
        logger_.error("ArchiveWriter: cannot create the libarchive writer");
        return false;
    }
    if (format_ != ArchiveFormat::ZIP || archive_write_set_format_zip(handle_) != ARCHIVE_OK) {
        return fail("set the format");
    }
    // No padding after the end record: the sink holds exactly the archive.
    if (archive_write_set_bytes_in_last_block(handle_, 1) != ARCHIVE_OK) {
        return fail("disable the padding");
    }
    // Registers this object's address for the callback, so Impl must not change its place; it
    // cannot be moved and lives behind a unique_ptr.
    if (archive_write_open2(handle_, this, nullptr, &Impl::WriteCallback, nullptr, nullptr) != ARCHIVE_OK) {
        return fail("open");
    }
    return true;
}

// Logs the first rule that the path breaks and leaves the state alone, so the caller can go on
// with another path. The state check also keeps the steps after it from using a released handle.
bool ArchiveWriter::Impl::pathAccepted(const std::string& path, const ScopedUtf8Locale& locale) {
    const std::string quoted = ArchivePath::Quoted(path);
    if (!StringUtil::IsAscii(path) && !locale.isActive()) {
        logger_.error("ArchiveWriter: the entry path " + quoted +
                      " is not ASCII and no UTF-8 locale is available");
        return false;
    }
    if (state_ != State::OPEN) {
        logger_.error("ArchiveWriter: cannot add " + quoted + " to an archive which is " +
                      (state_ == State::FINALIZED ? "finalized" : "failed"));
        return false;
    }
    if (!StringUtil::IsValidUtf8(path)) {
        logger_.error("ArchiveWriter: the entry path " + quoted + " is not UTF-8");
        return false;
    }
    if (!ArchivePath::IsSafe(path)) {
        logger_.error("ArchiveWriter: the entry path " + quoted + " is not safe");
        return false;
    }
    if (writtenPaths_.count(path) != 0) {
        logger_.error("ArchiveWriter: the entry path " + quoted + " is already in the archive");
        return false;
    }
    return true;
}

bool ArchiveWriter::Impl::selectCompression(Compression compression) {
    // Stays fatal when no branch matches, so an unhandled format or compression ends in fail() and
    // not in a silent default.
    int status = ARCHIVE_FATAL;
    if (format_ == ArchiveFormat::ZIP && compression == Compression::DEFLATE) {
        status = archive_write_zip_set_compression_deflate(handle_);
    } else if (format_ == ArchiveFormat::ZIP && compression == Compression::STORE) {
        status = archive_write_zip_set_compression_store(handle_);
    }
    return status == ARCHIVE_OK || fail("select the compression");
}

bool ArchiveWriter::Impl::addEntry(const std::string& rawPath, bool directory, const std::string& content,
                                   const FileOptions& options) {
    std::string path = ArchivePath::WithSlashes(rawPath);
    // With one trailing slash dropped, the directory "docs/" is checked and remembered as "docs",
    // and a later file "docs" is refused as already present.
    if (directory && !path.empty() && path.back() == '/') {
        path.pop_back();
    }
    // Must live until writeEntry() has returned, because libarchive converts the name using the
    // thread's locale.
    ScopedUtf8Locale locale(logger_);
    if (!pathAccepted(path, locale)) {
        return false;
    }
    // libarchive applies the choice to the entries that follow, so it is made again before each
    // file.
    if (!directory && !selectCompression(options.compression)) {
        return false;
    }
    if (!writeEntry(path, directory, content)) {
        return false;
    }
    writtenPaths_.insert(path);
    return true;
}

bool ArchiveWriter::Impl::writeEntry(const std::string& path, bool directory, const std::string& content) {
    const std::string quoted = ArchivePath::Quoted(path);
    struct archive_entry* entry = archive_entry_new();
    if (entry == nullptr) {
        return fail("create the entry " + quoted);
    }
    // libarchive's ZIP writer gives a directory the trailing "/" by which ZIP readers recognise it.
    archive_entry_set_pathname_utf8(entry, path.c_str());
    archive_entry_set_filetype(entry, directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, directory ? 0755 : 0644);
    SetEntryMtime(entry, foundation::TimeUtil::NowSeconds().time_since_epoch().count());
    if (!directory) {
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    }
    // Any status other than ARCHIVE_OK counts as a failure, warnings included. The entry is freed
    // on both paths, since fail() knows only the archive handle.
    bool written = archive_write_header(handle_, entry) == ARCHIVE_OK;
    if (!written) {
        archive_entry_free(entry);
        return fail("write the header of " + quoted);
    }
    if (!content.empty()) {
        // A short count is a failure too, because the header has already announced the full size.
        written = archive_write_data(handle_, content.data(), content.size()) ==
                  static_cast<la_ssize_t>(content.size());
    }
    archive_entry_free(entry);
    return written || fail("write the content of " + quoted);
}

bool ArchiveWriter::Impl::finalize() {
    if (state_ != State::OPEN) {
        logger_.error(std::string("ArchiveWriter: cannot finalize an archive which is ") +
                      (state_ == State::FINALIZED ? "already finalized" : "failed"));
        return false;
    }
    // Closing sends the remaining bytes and the central directory through WriteCallback, so a sink
    // failure can still appear here. The state becomes FINALIZED only after that has succeeded.
    if (archive_write_close(handle_) != ARCHIVE_OK) {
        return fail("finalize");
    }
    state_ = State::FINALIZED;
    release();
    return true;
}

ArchiveWriter::ArchiveWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ArchiveWriter::~ArchiveWriter() = default;

std::unique_ptr<ArchiveWriter> ArchiveWriter::Create(const Options& options, AbsArchiveSink& sink,
                                                     const foundation::AbsLogger& logger) {
    auto impl = std::make_unique<Impl>(options, sink, logger);
    if (!impl->create()) {
        return nullptr;
    }
    // The constructor is private and out of reach of std::make_unique, hence the plain new.
    return std::unique_ptr<ArchiveWriter>(new ArchiveWriter(std::move(impl)));
}

bool ArchiveWriter::addDirectory(const std::string& path) { return impl_->addEntry(path, true, {}, {}); }

bool ArchiveWriter::addFile(const std::string& path, const std::string& content, const FileOptions& options) {
    return impl_->addEntry(path, false, content, options);
}

bool ArchiveWriter::finalize() { return impl_->finalize(); }

}  // namespace qim::archive
