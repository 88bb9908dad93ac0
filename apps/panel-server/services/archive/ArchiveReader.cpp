/*
 * Reads a ZIP archive held in memory into a list of entries through libarchive, and refuses it
 * whole at the first fault. Open() gives out a reader only if Impl::open() accepted the buffer;
 * readEntries() then runs readAll(), which passes each header through checkHeader() and each
 * file's data through readContent(). The paths seen and the bytes read are kept in Impl across
 * entries, since duplicates and the total limit concern the whole archive. The entries can be
 * asked for once.
 */
#include "apps/panel-server/services/archive/ArchiveReader.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <set>

#include "apps/panel-server/services/archive/ArchivePath.h"
#include "apps/panel-server/services/archive/ScopedUtf8Locale.h"

namespace qim::archive {

namespace {

constexpr std::size_t kChunkSize = 8192;
constexpr std::size_t kEndRecordSize = 22;

// The casts keep a byte of 0x80 or more from being sign-extended where char is signed. The bytes
// 05 01 give 5 + 256 = 261. The caller makes sure that at + 1 lies inside the buffer.
std::uint16_t ReadLe16(const std::string& buffer, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(buffer[at]) |
                                      (static_cast<unsigned char>(buffer[at + 1]) << 8));
}

// A ZIP archive without entries is only its end record, which libarchive does not open.
bool IsEmptyZip(const std::string& buffer) {
    // The size test comes first, so the fixed offsets read below exist.
    if (buffer.size() < kEndRecordSize || buffer.compare(0, 4, "PK\x05\x06") != 0) {
        return false;
    }
    // Both entry counts must be 0, and the record with its comment must fill the buffer exactly: a
    // comment of 5 bytes requires 27 bytes in all.
    return ReadLe16(buffer, 8) == 0 && ReadLe16(buffer, 10) == 0 &&
           buffer.size() == kEndRecordSize + ReadLe16(buffer, 20);
}

}  // namespace

class ArchiveReader::Impl : public foundation::NotCopiableNotMovable {
public:
    Impl(const std::string& buffer, const Options& options, const foundation::AbsLogger& logger)
        : buffer_(buffer), options_(options), logger_(logger) {}

    ~Impl() override { release(); }

    bool open();
    std::optional<std::vector<ArchiveEntry>> readEntries();
    const std::string& errorMessage() const { return error_; }

private:
    bool allows(ArchiveFormat format) const {
        return std::find(options_.formats.begin(), options_.formats.end(), format) != options_.formats.end();
    }
    // Keeps the reason for errorMessage(), logs it and returns false, so that a check can refuse
    // and leave in one statement.
    bool refuse(const std::string& reason) {
        error_ = reason;
        logger_.warn("ArchiveReader: archive rejected: " + reason);
        return false;
    }
    // Clearing the handle lets the destructor call this again after readEntries() has already
    // freed it.
    void release() {
        if (handle_ != nullptr) {
            archive_read_free(handle_);
            handle_ = nullptr;
        }
    }
    bool readAll(std::vector<ArchiveEntry>& entries);
    bool checkHeader(struct archive_entry* header, ArchiveEntry& entry);
    bool readContent(ArchiveEntry& entry);

    // The buffer and the logger are referenced, not copied: both must outlive the reader, and the
    // buffer must not change before the entries are read. The options are a copy.
    const std::string& buffer_;
    const Options options_;
    const foundation::AbsLogger& logger_;
    struct archive* handle_ = nullptr;
    bool entriesRead_ = false;
    // Set by open() for a ZIP without entries; handle_ is then null and must not be read from.
    bool empty_ = false;
    // Content bytes kept so far over all entries; announced sizes are never added to it.
    std::uint64_t totalRead_ = 0;
    std::set<std::string> seenPaths_;
    std::string error_;
};

bool ArchiveReader::Impl::open() {
    if (options_.formats.empty()) {
        return refuse("no archive format is allowed");
    }
    handle_ = archive_read_new();
    bool ready = handle_ != nullptr;
    // A step that fails makes the following ones be skipped. The seekable ZIP reader works from
    // the central directory near the end of the archive, which the memory source lets it reach.
    if (ready && allows(ArchiveFormat::ZIP) &&
        archive_read_support_format_zip_seekable(handle_) != ARCHIVE_OK) {
        logger_.error("ArchiveReader: cannot enable an allowed archive format (" +
                      ArchivePath::LibraryError(handle_) + ")");
        ready = false;
    }
    if (ready && archive_read_support_filter_none(handle_) != ARCHIVE_OK) {
        logger_.error("ArchiveReader: cannot enable the uncompressed data (" +
                      ArchivePath::LibraryError(handle_) + ")");
        ready = false;
    }
    if (!ready) {
        logger_.error("ArchiveReader: cannot create the libarchive reader");
        return false;
    }
    if (archive_read_open_memory(handle_, buffer_.data(), buffer_.size()) == ARCHIVE_OK) {
        return true;
    }
    if (allows(ArchiveFormat::ZIP) && IsEmptyZip(buffer_)) {
        // The handle that failed to open is of no more use; readEntries() will answer from empty_
        // alone.
        release();
        empty_ = true;
        return true;
    }
    return refuse("unknown format or damaged archive (" + ArchivePath::LibraryError(handle_) + ")");
}

std::optional<std::vector<ArchiveEntry>> ArchiveReader::Impl::readEntries() {
    if (entriesRead_) {
        refuse("its entries were already read");
        return std::nullopt;
    }
    // Set before reading, so that a failed read cannot be repeated on the handle freed below.
    entriesRead_ = true;
    std::vector<ArchiveEntry> entries;
    if (empty_) {
        return entries;
    }
    bool accepted = false;
    {
        // Held only during readAll(), where the entry paths are decoded; the block ends it before
        // the handle is freed.
        ScopedUtf8Locale locale(logger_);
        accepted = readAll(entries);
    }
    release();
    // Entries read before the fault are dropped, so a caller never gets part of an archive.
    if (!accepted) {
        return std::nullopt;
    }
    return entries;
}

bool ArchiveReader::Impl::readAll(std::vector<ArchiveEntry>& entries) {
    while (true) {
        struct archive_entry* header = nullptr;
        const int status = archive_read_next_header(handle_, &header);
        if (status == ARCHIVE_EOF) {
            return true;
        }
        // Anything but ARCHIVE_OK refuses the archive, a mere libarchive warning included.
        if (status != ARCHIVE_OK) {
            return refuse("cannot read an entry header (" + ArchivePath::LibraryError(handle_) + ")");
        }
        // Tested before the entry is added: with a limit of 3, the fourth header is refused while
        // three entries are held. Directories count too.
        if (entries.size() >= options_.maxEntries) {
            return refuse("more than " + std::to_string(options_.maxEntries) + " entries");
        }
        ArchiveEntry entry;
        if (!checkHeader(header, entry)) {
            return false;
        }
        if (!entry.isDirectory && !readContent(entry)) {
            return false;
        }
        entries.push_back(std::move(entry));
    }
}

// Fills entry.path and isDirectory only from a header that passes. The path is normalised first,
// so the messages, the path check and the duplicate test all see the same form.
bool ArchiveReader::Impl::checkHeader(struct archive_entry* header, ArchiveEntry& entry) {
    const char* name = archive_entry_pathname_utf8(header);
    if (name == nullptr) {
        return refuse("an entry path cannot be decoded");
    }
    std::string path = ArchivePath::WithSlashes(name);
    if (archive_entry_is_encrypted(header)) {
        return refuse("the entry " + ArchivePath::Quoted(path) + " is encrypted");
    }
    // Tested apart from the file type, which does not tell a hard link from a plain file. Symbolic
    // links fall to the default case of the switch.
    if (archive_entry_hardlink(header) != nullptr) {
        return refuse("the entry " + ArchivePath::Quoted(path) + " is a hard link");
    }
    switch (archive_entry_filetype(header)) {
        case AE_IFDIR:
            entry.isDirectory = true;
            // IsSafe() would refuse the empty part after the final "/". Making "a/" into "a" also
            // lets a directory and a file of the same name collide as duplicates; "a//" keeps one
            // slash and is still refused.
            if (!path.empty() && path.back() == '/') {
                path.pop_back();
            }
            break;
        case AE_IFREG:
            break;
        default:
            return refuse("the entry " + ArchivePath::Quoted(path) + " is neither a file nor a directory");
    }
    if (!ArchivePath::IsSafe(path)) {
        return refuse("the entry path " + ArchivePath::Quoted(path) + " is not safe");
    }
    if (!seenPaths_.insert(path).second) {
        return refuse("the entry path " + ArchivePath::Quoted(path) + " is duplicated");
    }
    if (!entry.isDirectory && archive_entry_size_is_set(header)) {
        // Compared at full width: a ZIP64 size above 4 GiB must not wrap below the limits.
        const std::uint64_t announced =
            static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(header), 0));
        if (announced > options_.maxEntrySize) {
            return refuse("the entry " + ArchivePath::Quoted(path) + " exceeds " +
                          std::to_string(options_.maxEntrySize) + " bytes (announced size)");
        }
        // Refuses early, before any data is unpacked: with a total limit of 100 and 70 bytes read,
        // an announced 40 would make 110.
        if (totalRead_ + announced > options_.maxTotalSize) {
            return refuse("the entries exceed " + std::to_string(options_.maxTotalSize) +
                          " bytes together (announced size)");
        }
    }
    entry.path = std::move(path);
    return true;
}

// The announced size may lie or be missing, so the limits are tested again before every chunk is kept.
bool ArchiveReader::Impl::readContent(ArchiveEntry& entry) {
    std::array<char, kChunkSize> chunk{};
    while (true) {
        const la_ssize_t n = archive_read_data(handle_, chunk.data(), chunk.size());
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return refuse("cannot read the entry " + ArchivePath::Quoted(entry.path) + " (" +
                          ArchivePath::LibraryError(handle_) + ")");
        }
        const auto size = static_cast<std::uint64_t>(n);
        // Checked before appending, so the content never grows past the limit: with a limit of
        // 10000, a full chunk of 8192 is kept, and a second one would make 16384 and is refused.
        if (entry.content.size() + size > options_.maxEntrySize) {
            return refuse("the entry " + ArchivePath::Quoted(entry.path) + " exceeds " +
                          std::to_string(options_.maxEntrySize) + " bytes");
        }
        if (totalRead_ + size > options_.maxTotalSize) {
            return refuse("the entries exceed " + std::to_string(options_.maxTotalSize) + " bytes together");
        }
        entry.content.append(chunk.data(), static_cast<std::size_t>(n));
        totalRead_ += size;
    }
}

ArchiveReader::ArchiveReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, because destroying it through the pointer needs the full
// type.
ArchiveReader::~ArchiveReader() = default;

std::unique_ptr<ArchiveReader> ArchiveReader::Open(const std::string& buffer, const Options& options,
                                                   const foundation::AbsLogger& logger) {
    auto impl = std::make_unique<Impl>(buffer, options, logger);
    // A refused archive yields no reader to ask for errorMessage(), so the reason is found only in
    // the log.
    if (!impl->open()) {
        return nullptr;
    }
    return std::unique_ptr<ArchiveReader>(new ArchiveReader(std::move(impl)));
}

std::optional<std::vector<ArchiveEntry>> ArchiveReader::readEntries() { return impl_->readEntries(); }

const std::string& ArchiveReader::errorMessage() const { return impl_->errorMessage(); }

}  // namespace qim::archive
