// The package build: every member streams from where it lies (the backup's stored file, the
// decrypted messages database, the small metadata files of a private working folder) straight
// into the archive, compressed on every core. Nothing of the attachments or address books is
// copied; the working folder holds only the metadata and is removed whatever happens.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/core/interrupts.h"
#include "lexora/core/temp_folder.h"
#include "lexora/crypto/encrypted_backup.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// Counts in units of 1024 * 1024 bytes with one decimal: 1572864 gives "1.5". Even the largest
// 64-bit size fits the buffer.
std::string megabytes(std::uintmax_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1024.0 / 1024.0);
    return buf;
}

// The file clock may have another epoch than the system clock, hence the conversion before
// to_time_t. last_write_time throws when the file cannot be read; file_member turns that into an
// InputOutputError.
std::time_t modification_time(const fs::path& path) {
    return std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(fs::last_write_time(path)));
}

std::time_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// Lets the archive writer pull decrypted bytes through its own reader interface; the adapter owns
// the stream, which closes with it.
class DecryptingReader : public zip::ContentReader {
public:
    explicit DecryptingReader(std::unique_ptr<DecryptingStream> stream) : stream_(std::move(stream)) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override { return stream_->read(out, capacity); }

private:
    std::unique_ptr<DecryptingStream> stream_;
};

// A file of an encrypted backup as a member. The file is opened twice: once to decide whether it
// goes in (and its exact size) before any of its bytes reach the archive, once when its turn comes,
// so that thousands of members never hold thousands of open files.
zip::StreamMember encrypted_member(ThreadSafeEncryptedBackup& reader, const std::string& name,
                                   const std::string& relative_path, const std::optional<std::string>& domain,
                                   std::uint64_t size) {
    zip::StreamMember member;
    member.name = name;
    // The decrypted content has no file of its own to take a time from, so the member carries the
    // time of the build.
    member.mtime = now();
    member.size = size;
    // The strings are captured by value because the member outlives the caller's arguments. The
    // backup reader is captured by reference, so the backup must stay loaded until the archive is
    // written.
    member.open = [&reader, relative_path, domain]() -> std::unique_ptr<zip::ContentReader> {
        return std::make_unique<DecryptingReader>(reader.open_stream(relative_path, domain));
    };
    return member;
}

}  // namespace

// Both preconditions are checked before the working folder is made, so a call without a loaded
// backup or a selection leaves nothing on disk.
fs::path BackupExtractor::create_package(const fs::path& output_path, const std::string& client_name,
                                         const ProgressCallback& progress_callback) {
    loaded_backup();
    if (selected_chat_ids_.empty()) throw InvalidValueError(NO_SELECTION_MESSAGE);

    // Clears a request left from an earlier build, which would otherwise stop this one at its
    // first check.
    cancel_.reset();
    const InterruptGuard interruptible(cancel_);
    const fs::path working_folder = create_private_temp_dir("casebind_");
    temp_dir_ = working_folder;
    // The destructor runs on return and on an exception alike. The writer and its open readers are
    // locals of build_package and are gone by then, so no file in the folder is still held open by
    // them when it is removed.
    struct Cleanup {
        BackupExtractor& self;
        fs::path folder;
        ~Cleanup() {
            remove_tree_quietly(folder);
            self.temp_dir_.reset();
        }
    } cleanup{*this, working_folder};

    // A missing callback becomes one that does nothing, so the build can report without testing
    // for it.
    const ProgressCallback report = progress_callback ? progress_callback : [](int, int, const std::string&) {};
    return build_package(working_folder, output_path, client_name, report);
}

// Gathers the members first and streams them afterwards. The metadata, messages database and
// address books go in first, then the attachments, then the manifest database and the package
// manifest, which are made only when their turn comes. The fixed steps of the progress report
// follow that order: 0 to 18 while gathering, 20 at the attachments, 85 and 90 for the two late
// members, 95 after the last and 100 at the end.
fs::path BackupExtractor::build_package(const fs::path& working_folder, const fs::path& output_path,
                                        const std::string& client_name, const ProgressCallback& report) {
    iPhoneBackup& backup = loaded_backup();
    const fs::path source = backup.path();

    report(0, 100, "Collecting attachments...");
    const std::set<std::string> hashes = collect_attachment_hashes();
    cancel_.check();

    report(5, 100, "Creating metadata...");
    std::vector<zip::StreamMember> members;
    // The file has to be written before file_member is called, which reads its size at once.
    write_manifest_plist(working_folder, create_manifest_plist());
    members.push_back(file_member(MANIFEST_PLIST_NAME, working_folder / MANIFEST_PLIST_NAME));
    std::error_code ec;
    // Read only when no link inside the backup leads to it: its author could point one anywhere.
    if (os::is_reached_without_links(source, INFO_PLIST_NAME)) {
        members.push_back(file_member(INFO_PLIST_NAME, source / INFO_PLIST_NAME));
    }
    cancel_.check();

    report(10, 100, "Copying messages database...");
    const fs::path messages_db = backup.get_messages_db_path();
    members.push_back(file_member(stored_file_member(MESSAGES_DB_HASH), messages_db));
    // The manifest names the chosen chats as the listing orders them, and the listing reads
    // every message row: unless it is known already, it is read beside the compression, on a
    // connection of its own, instead of after it.
    std::future<std::vector<ConversationInfo>> listing;
    if (!listing_) {
        // The task gets its own copy of the path and touches no member of this object. A future
        // from std::async waits in its destructor, so if the build fails in the meantime, leaving
        // this function still waits for the reading to end.
        listing = std::async(std::launch::async, [messages_db] { return iPhoneMessageParser::list_conversations(messages_db); });
    }
    cancel_.check();

    PackagedAddressBooks address_books;
    report(15, 100, "Copying contacts database...");
    // The flag is set only when the member really goes in, because create_manifest_db learns from
    // it which address books the archive holds.
    if (auto member = address_book_member(CONTACTS_DB_RELATIVE_PATH, CONTACTS_DB_HASH,
                                          "Could not copy contacts database: ")) {
        members.push_back(std::move(*member));
        address_books.contacts = true;
    }
    report(18, 100, "Copying contact photos database...");
    if (auto member = address_book_member(CONTACTS_IMAGES_RELATIVE_PATH, CONTACTS_IMAGES_DB_HASH,
                                          "Could not copy contact photos database: ")) {
        members.push_back(std::move(*member));
        address_books.contact_photos = true;
    }
    cancel_.check();

    const std::size_t n = hashes.size();
    report(20, 100, "Copying " + std::to_string(n) + " attachments...");
    // A folder that exists already is no error.
    fs::create_directories(output_path, ec);
    if (ec) throw InputOutputError("Cannot create output folder " + os::path_to_utf8(output_path) + ": " + ec.message());
    const fs::path package_path = output_path / os::utf8_to_path(package_file_name(client_name, LocalDateTime::now()));
    std::set<std::string> included;
    // Fills `included` with the IDs that got a member. The members come in the order of `hashes`,
    // which the loop below depends on.
    std::vector<zip::StreamMember> attachments = attachment_members(hashes, included);
    // Each attachment's report comes when its turn to be written comes; the report of one left
    // out comes with the next one that goes in (or before the manifest database).
    std::vector<std::function<void()>> carried;
    // The members are a subsequence of the IDs in the same order, so one iterator is enough. With
    // the IDs a, b, c and b left out, `next` moves from a to c, stays there while b is passed and
    // matches at c.
    auto next = attachments.begin();
    std::size_t i = 0;
    for (const std::string& id : hashes) {
        // Every tenth ID is reported, counting those left out: 25 attachments give reports for
        // 1/25, 11/25 and 21/25.
        if (i % 10 == 0) {
            const std::string message = "Copying attachment " + std::to_string(i + 1) + "/" + std::to_string(n) + "...";
            carried.push_back([report, progress = attachment_progress(i, n), message] { report(progress, 100, message); });
        }
        ++i;
        if (next == attachments.end() || next->name != stored_file_member(id)) continue;
        next->prepare = [reports = std::move(carried)](zip::StreamMember&) {
            for (const auto& r : reports) r();
        };
        // A moved-from vector is valid but its content is unspecified, so it is emptied before it
        // gathers the next reports.
        carried.clear();
        ++next;
    }

    std::uint64_t total = 0;
    for (const auto& m : members) total += m.size;
    for (const auto& m : attachments) total += m.size;

    // The writer is declared after the locals its callbacks refer to, such as `total`, `included`
    // and `listing`, so it is destroyed before them, also when an exception unwinds the build.
    zip::ZipWriter writer(package_path);
    zip::StreamOptions options;
    // A set job count wins over the machine's. hardware_concurrency may return 0 when the number
    // is unknown, and max then gives one job.
    options.jobs = compression_jobs_ ? compression_jobs_ : std::max(1u, std::thread::hardware_concurrency());
    options.cancel = &cancel_;
    options.after_last_member = [&] { report(95, 100, "Creating package file..."); };
    if (byte_progress_) {
        // `total` is taken by reference because the two late members still add their sizes to it;
        // a copy would let the count of bytes done pass the total.
        options.on_bytes = [this, &total](std::uint64_t done) { byte_progress_(done, total); };
    }
    writer.set_stream_options(std::move(options));
    for (auto& member : members) writer.add_stream(std::move(member));
    for (auto& member : attachments) writer.add_stream(std::move(member));

    zip::StreamMember manifest_db;
    manifest_db.name = MANIFEST_DB_NAME;
    manifest_db.deferred = true;
    // The copied `carried` holds the reports that no attachment took over, those after the last
    // one that went in. The file does not exist when the member is added, so size and time are
    // filled in here, once it is written.
    manifest_db.prepare = [&, carried](zip::StreamMember& self) {
        for (const auto& r : carried) r();
        get_logger().info("Copied " + std::to_string(included.size()) + "/" + std::to_string(n) + " attachments");
        report(85, 100, "Creating manifest database...");
        create_manifest_db(working_folder, included, address_books);
        self.size = fs::file_size(working_folder / MANIFEST_DB_NAME);
        total += self.size;  // known only now; the byte count reaches it when this member is written
        self.mtime = modification_time(working_folder / MANIFEST_DB_NAME);
    };
    manifest_db.open = [this, path = working_folder / MANIFEST_DB_NAME] { return wrapped(MANIFEST_DB_NAME, zip::open_file_reader(path)); };
    writer.add_stream(std::move(manifest_db));

    zip::StreamMember manifest_json;
    manifest_json.name = PACKAGE_MANIFEST_NAME;
    manifest_json.deferred = true;
    manifest_json.prepare = [&](zip::StreamMember& self) {
        report(90, 100, "Creating package metadata...");
        // get() waits for the reading started above and rethrows its exception, which fails the
        // build. Without a started reading the listing was known already, so listing_ is set
        // either way, and it stays cached for later calls.
        if (listing.valid()) listing_ = listing.get();
        // The hash is taken over the same file that the messages database member streams from.
        write_package_manifest(working_folder, manifest_record(included, sha256_file_hex(messages_db), *listing_));
        self.size = fs::file_size(working_folder / PACKAGE_MANIFEST_NAME);
        total += self.size;
        self.mtime = modification_time(working_folder / PACKAGE_MANIFEST_NAME);
    };
    manifest_json.open = [this, path = working_folder / PACKAGE_MANIFEST_NAME] {
        return wrapped(PACKAGE_MANIFEST_NAME, zip::open_file_reader(path));
    };
    writer.add_stream(std::move(manifest_json));

    // Comes before the final report and the reading of the package's size, both of which speak of
    // the finished file.
    writer.commit();

    report(100, 100, "Package created successfully!");
    get_logger().info("Created package: " + os::path_to_utf8(package_path) + " (" + megabytes(fs::file_size(package_path)) + " MB)");
    return package_path;
}

// Without a set wrapper the reader passes through unchanged; with one, the member's name tells it
// which content it is given.
std::unique_ptr<zip::ContentReader> BackupExtractor::wrapped(const std::string& name,
                                                             std::unique_ptr<zip::ContentReader> reader) const {
    return reader_wrapper_ ? reader_wrapper_(name, std::move(reader)) : std::move(reader);
}

// Size and time are read now, while the file is opened only when the member's turn comes. The name
// and the path are copied into `open`, since the arguments are gone by then.
zip::StreamMember BackupExtractor::file_member(const std::string& name, const fs::path& file) {
    zip::StreamMember member;
    member.name = name;
    try {
        member.size = fs::file_size(file);
        member.mtime = modification_time(file);
    } catch (const fs::filesystem_error& e) {
        throw InputOutputError("Cannot read " + os::path_to_utf8(file) + ": " + e.what());
    }
    member.open = [this, name, file] { return wrapped(name, zip::open_file_reader(file)); };
    return member;
}

// An address book is optional: an encrypted one that cannot be opened costs a warning, one that is
// not stored is passed over silently, and the build goes on without it. In an encrypted backup it
// is found by path and domain, otherwise by its file ID.
std::optional<zip::StreamMember> BackupExtractor::address_book_member(const char* relative_path, const char* file_hash,
                                                                      const char* warning_lead) {
    iPhoneBackup& backup = loaded_backup();
    const std::string name = stored_file_member(file_hash);
    if (ThreadSafeEncryptedBackup* reader = backup.encrypted_backup()) {
        try {
            const std::uint64_t size = reader->open_stream(relative_path, std::string(HOME_DOMAIN))->size();
            zip::StreamMember member = encrypted_member(*reader, name, relative_path, std::string(HOME_DOMAIN), size);
            // The present function is copied out first, because the assignment below replaces it;
            // the new one calls the copy and wraps its reader.
            auto open = member.open;
            member.open = [this, name, open] { return wrapped(name, open()); };
            return member;
        } catch (const std::exception& e) {
            get_logger().warning(std::string(warning_lead) + e.what());
            return std::nullopt;
        }
    }
    const std::optional<fs::path> stored = backup.stored_file(file_hash);
    if (!stored) return std::nullopt;
    return file_member(name, *stored);
}

// Each ID enters `included` together with its member, so the manifest database and the attachment
// count name just what was put in the archive. In an encrypted backup, an ID without a manifest
// row and a file of size 0 are passed over without a warning.
std::vector<zip::StreamMember> BackupExtractor::attachment_members(const std::set<std::string>& hashes,
                                                                   std::set<std::string>& included) {
    iPhoneBackup& backup = loaded_backup();
    ThreadSafeEncryptedBackup* reader = backup.encrypted_backup();
    std::vector<zip::StreamMember> members;
    for (const std::string& id : hashes) {
        cancel_.check();
        const std::string name = stored_file_member(id);
        if (reader) {
            // The handler for bad_alloc must stand before the one for std::exception, its base
            // class, which would otherwise take it for the failure of a single attachment.
            try {
                sqlite::Statement row =
                    reader->manifest_db().prepare("SELECT relativePath, domain FROM Files WHERE fileID = ?");
                row.bind(1, id);
                if (!row.step()) continue;
                // A NULL path is read as an empty one, whereas a NULL domain stays absent and is
                // handed on as such.
                const std::string relative = row.get_text(0).value_or("");
                const std::optional<std::string> domain = row.get_text(1);
                // The stream is a temporary that closes as soon as its size is read, so the loop
                // holds no file open from one attachment to the next.
                const std::uint64_t size = reader->open_stream(relative, domain)->size();
                if (size == 0) continue;
                zip::StreamMember member = encrypted_member(*reader, name, relative, domain, size);
                auto open = member.open;
                member.open = [this, name, open] { return wrapped(name, open()); };
                members.push_back(std::move(member));
                included.insert(id);
            } catch (const std::bad_alloc&) {
                throw;  // running out of memory is the build's failure, never one attachment's
            } catch (const std::exception& e) {
                get_logger().warning("Could not extract attachment " + id + ": " + e.what());
            }
            // Reached after a success and a caught failure alike: a file of an encrypted backup
            // must not fall through to the branch below, which streams the stored bytes without
            // decrypting them.
            continue;
        }
        const std::optional<fs::path> stored = backup.stored_file(id);
        if (!stored) continue;
        members.push_back(file_member(name, *stored));
        included.insert(id);
    }
    return members;
}

}  // namespace lexora
