// Every member streams from where it lies (the backup's stored file, the decrypted messages
// database, the small metadata files of a private working folder) straight into the archive.
// Nothing of the attachments or address books is copied; the working folder holds only the
// metadata.

#include "lexora/packages/package_build.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <initializer_list>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lexora/backup/iphone_backup.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/core/temp_folder.h"
#include "lexora/core/unfinished_file.h"
#include "lexora/crypto/encrypted_backup.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/formats/sqlite.h"
#include "lexora/formats/zip_archive.h"
#include "lexora/system/os.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// Every report of a build, in the order they come. "{}" in a text takes a count. The members are
// written in the band from the Attachments percentage up to (never reaching) the Attachment one:
// the band follows the bytes written, so that one large member moves the bar as it goes.
enum class Step {
    Collecting,
    Metadata,
    MessagesDatabase,
    ContactsDatabase,
    ContactPhotosDatabase,
    Attachments,
    Attachment,
    ManifestDatabase,
    PackageMetadata,
    PackageFile,
    Done,
};

struct StepReport {
    Step step;
    int percent;
    std::string_view text;
};

constexpr std::array STEPS = {
    StepReport{Step::Collecting, 0, "Collecting attachments..."},
    StepReport{Step::Metadata, 5, "Creating metadata..."},
    StepReport{Step::MessagesDatabase, 10, "Copying messages database..."},
    StepReport{Step::ContactsDatabase, 15, "Copying contacts database..."},
    StepReport{Step::ContactPhotosDatabase, 18, "Copying contact photos database..."},
    StepReport{Step::Attachments, 20, "Copying {} attachments..."},
    StepReport{Step::Attachment, 80, "Copying attachment {}/{}..."},  // 80: where the band ends
    StepReport{Step::ManifestDatabase, 85, "Creating manifest database..."},
    StepReport{Step::PackageMetadata, 90, "Creating package metadata..."},
    StepReport{Step::PackageFile, 95, "Creating package file..."},
    StepReport{Step::Done, 100, "Package created successfully!"},
};
constexpr int PROGRESS_TOTAL = 100;
// One attachment in this many is announced as it starts: tens of thousands would flood the window.
constexpr std::size_t ATTACHMENTS_PER_REPORT = 10;

constexpr bool steps_in_order() {
    for (std::size_t i = 0; i < STEPS.size(); ++i) {
        if (STEPS[i].step != static_cast<Step>(i)) return false;
        if (i > 0 && STEPS[i].percent <= STEPS[i - 1].percent) return false;
    }
    return STEPS.front().percent == 0 && STEPS.back().percent == PROGRESS_TOTAL;
}
static_assert(steps_in_order(), "one entry per step, in the order of the steps, rising to the total");

constexpr const StepReport& step_report(Step step) { return STEPS[static_cast<std::size_t>(step)]; }

std::string with_counts(std::string_view text, std::initializer_list<std::size_t> counts) {
    std::string out;
    const std::size_t* count = counts.begin();
    std::size_t from = 0;
    for (std::size_t hole = text.find("{}"); hole != std::string_view::npos && count != counts.end();
         hole = text.find("{}", from)) {
        out.append(text.substr(from, hole - from)).append(std::to_string(*count++));
        from = hole + 2;
    }
    return out.append(text.substr(from));
}

struct Report {
    int percent;
    std::string message;
};

Report report_of(Step step, std::initializer_list<std::size_t> counts = {}) {
    const StepReport& entry = step_report(step);
    return {entry.percent, with_counts(entry.text, counts)};
}

class Progress {
public:
    explicit Progress(const ProgressCallback& callback) : callback_(callback) {}
    void operator()(const Report& report) const {
        if (callback_) callback_(report.percent, PROGRESS_TOTAL, report.message);
    }
    void operator()(Step step, std::initializer_list<std::size_t> counts = {}) const { (*this)(report_of(step, counts)); }

private:
    const ProgressCallback& callback_;
};

// The reports while the members are written, on the committing thread. The percentage follows
// the bytes of the members written in the band, each weighing its size; the text names the member
// being written. A report comes when the whole percentage moves, and when a member that is
// announced starts.
class BandProgress {
public:
    explicit BandProgress(const Progress& report) : report_(report) {}

    // Reports the band's first step.
    void start(Report first) {
        current_ = std::move(first);
        report_(current_);
    }
    // Once the band's members are known: the bytes they hold in all.
    void set_total(std::uint64_t total) { total_ = total; }

    void member_starts(std::string text, bool announce) {
        current_.message = std::move(text);
        if (announce) report_(current_);
    }

    void bytes_written(std::uint64_t done) {
        const int from = step_report(Step::Attachments).percent;
        const int width = step_report(Step::Attachment).percent - from;
        const double share = total_ == 0 ? 1.0 : static_cast<double>(std::min(done, total_)) / static_cast<double>(total_);
        const int percent = std::min(from + static_cast<int>(width * share), from + width - 1);
        if (percent == current_.percent) return;
        current_.percent = percent;
        report_(current_);
    }

private:
    const Progress& report_;
    Report current_{step_report(Step::Attachments).percent, {}};
    std::uint64_t total_ = 0;
};

std::string megabytes(std::uintmax_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1024.0 / 1024.0);
    return buf;
}

std::time_t modification_time(const fs::path& path) {
    return std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(fs::last_write_time(path)));
}

std::time_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

class DecryptingReader : public zip::ContentReader {
public:
    explicit DecryptingReader(std::unique_ptr<DecryptingStream> stream) : stream_(std::move(stream)) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override { return stream_->read(out, capacity); }

private:
    std::unique_ptr<DecryptingStream> stream_;
};

// Hashes what reaches the archive as it passes, so that the manifest's checksum is of the bytes
// packaged, not of a file that may have changed since they were read.
class HashingReader : public zip::ContentReader {
public:
    HashingReader(std::unique_ptr<zip::ContentReader> inner, Sha256& sha) : inner_(std::move(inner)), sha_(sha) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        const std::size_t n = inner_->read(out, capacity);
        sha_.update(out, n);
        return n;
    }

private:
    std::unique_ptr<zip::ContentReader> inner_;
    Sha256& sha_;
};

using WarningListener = ThreadWarningListener::Listener;

// Reading runs on the compressing threads: what it logs at WARNING (a stored file that does not
// decrypt as recorded) reaches the build's user from there too.
class ListeningReader : public zip::ContentReader {
public:
    ListeningReader(std::unique_ptr<zip::ContentReader> inner, const WarningListener* listener)
        : inner_(std::move(inner)), listener_(listener) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        const ThreadWarningListener listening(listener_);
        return inner_->read(out, capacity);
    }

private:
    std::unique_ptr<zip::ContentReader> inner_;
    const WarningListener* listener_;
};

// A file of an encrypted backup as a member. The file is opened twice: once to decide whether it
// goes in (and its exact size) before any of its bytes reach the archive, once when its turn comes,
// so that thousands of members never hold thousands of open files.
zip::StreamMember encrypted_member(ThreadSafeEncryptedBackup& reader, const std::string& name,
                                   const std::string& relative_path, const std::optional<std::string>& domain,
                                   std::uint64_t size) {
    zip::StreamMember member;
    member.name = name;
    member.mtime = now();
    member.size = size;
    member.open = [&reader, relative_path, domain]() -> std::unique_ptr<zip::ContentReader> {
        return std::make_unique<DecryptingReader>(reader.open_stream(relative_path, domain));
    };
    return member;
}

using ReaderWrapper = decltype(PackageBuildOptions::member_reader_wrapper);

// Where the members' bytes come from: the backup's stored files (decrypted as they are read from
// an encrypted one) and the working folder's files. Its members read through it until the archive
// is written.
class MemberSource {
public:
    MemberSource(iPhoneBackup& backup, const ReaderWrapper& wrapper, const CancelToken& cancel,
                 const WarningListener* listener)
        : backup_(backup), wrapper_(wrapper), cancel_(cancel), listener_(listener) {}

    std::unique_ptr<zip::ContentReader> wrapped(const std::string& name, std::unique_ptr<zip::ContentReader> reader) const {
        if (wrapper_) reader = wrapper_(name, std::move(reader));
        if (listener_) reader = std::make_unique<ListeningReader>(std::move(reader), listener_);
        return reader;
    }

    // A member whose bytes are hashed as they go into the archive.
    zip::StreamMember hashed_file(const std::string& name, const fs::path& path, Sha256& sha) const {
        zip::StreamMember member = file(name, path);
        member.open = [this, name, path, &sha] {
            return std::make_unique<HashingReader>(wrapped(name, zip::open_file_reader(path)), sha);
        };
        return member;
    }

    zip::StreamMember file(const std::string& name, const fs::path& path) const {
        zip::StreamMember member;
        member.name = name;
        try {
            member.size = fs::file_size(path);
            member.mtime = modification_time(path);
        } catch (const fs::filesystem_error& e) {
            throw InputOutputError("Cannot read " + os::path_to_utf8(path) + ": " + e.what());
        }
        member.open = [this, name, path] { return wrapped(name, zip::open_file_reader(path)); };
        return member;
    }

    std::optional<zip::StreamMember> address_book(const char* relative_path, const char* file_hash,
                                                  const char* warning_lead) const {
        const std::string name = stored_file_member(file_hash);
        if (ThreadSafeEncryptedBackup* reader = backup_.encrypted_backup()) {
            try {
                const std::uint64_t size = reader->open_stream(relative_path, std::string(HOME_DOMAIN))->size();
                return wrapped_member(encrypted_member(*reader, name, relative_path, std::string(HOME_DOMAIN), size));
            } catch (const std::exception& e) {
                get_logger().warning(std::string(warning_lead) + e.what());
                return std::nullopt;
            }
        }
        const std::optional<fs::path> stored = backup_.stored_file(file_hash);
        if (!stored) return std::nullopt;
        return file(name, *stored);
    }

    // The members of the attachments that can be had, in the order of `hashes`; `included` gets
    // their IDs.
    std::vector<zip::StreamMember> attachments(const std::set<std::string>& hashes, std::set<std::string>& included) const {
        ThreadSafeEncryptedBackup* reader = backup_.encrypted_backup();
        std::vector<zip::StreamMember> members;
        for (const std::string& id : hashes) {
            cancel_.check();
            const std::string name = stored_file_member(id);
            if (reader) {
                try {
                    const std::optional<ManifestEntry> row = reader->manifest().find_id(id);
                    if (!row) continue;
                    const std::string relative = row->relative_path;
                    const std::optional<std::string> domain = row->domain;
                    const std::uint64_t size = reader->open_stream(relative, domain)->size();
                    if (size == 0) continue;
                    members.push_back(wrapped_member(encrypted_member(*reader, name, relative, domain, size)));
                    included.insert(id);
                } catch (const std::bad_alloc&) {
                    throw;  // running out of memory is the build's failure, never one attachment's
                } catch (const std::exception& e) {
                    get_logger().warning("Could not extract attachment " + id + ": " + e.what());
                }
                continue;
            }
            const std::optional<fs::path> stored = backup_.stored_file(id);
            if (!stored) continue;
            members.push_back(file(name, *stored));
            included.insert(id);
        }
        return members;
    }

private:
    zip::StreamMember wrapped_member(zip::StreamMember member) const {
        member.open = [this, name = member.name, open = std::move(member.open)] {
            const ThreadWarningListener listening(listener_);
            return wrapped(name, open());
        };
        return member;
    }

    iPhoneBackup& backup_;
    const ReaderWrapper& wrapper_;
    const CancelToken& cancel_;
    const WarningListener* listener_;
};

}  // namespace

PackageBuild::PackageBuild(BackupExtractor& source, PackageBuildOptions options)
    : source_(source), options_(std::move(options)) {}

fs::path PackageBuild::run(const fs::path& output_path, const std::string& client_name) {
    const iPhoneBackup& backup = source_.loaded_backup();
    if (source_.selected_chat_ids().empty()) throw InvalidValueError(NO_SELECTION_MESSAGE);
    refuse_output_inside_backup(backup.path(), output_path);
    // The name (shortened to fit with its unfinished suffix) is settled before anything is read.
    const fs::path package_path = package_path_for(output_path, client_name);

    // A token of the caller's is theirs to reset; our own starts every run afresh.
    if (!options_.cancel) own_cancel_.reset();
    InterruptGuard interruptible(cancel_token());
    working_folder_ = create_private_temp_dir("casebind_");
    struct Cleanup {
        std::optional<fs::path>& folder;
        ~Cleanup() {
            remove_tree_quietly(*folder);
            folder.reset();
        }
    } cleanup{working_folder_};
    return assemble(output_path, package_path, interruptible);
}

fs::path PackageBuild::assemble(const fs::path& output_path, const fs::path& package_path, InterruptGuard& interruptible) {
    iPhoneBackup& backup = source_.loaded_backup();
    const fs::path source = backup.path();
    const fs::path working_folder = *working_folder_;
    const CancelToken& cancel = cancel_token();
    const Progress report(options_.progress);
    const WarningListener* listener = options_.warning ? &options_.warning : nullptr;
    const ThreadWarningListener listening(listener);
    const MemberSource from(backup, options_.member_reader_wrapper, cancel, listener);
    BandProgress band(report);
    // The members named in the band; the others (the metadata) keep the text before them.
    const auto named = [&band](zip::StreamMember member, std::string text, bool announce = true) {
        member.prepare = [&band, text = std::move(text), announce](zip::StreamMember&) { band.member_starts(text, announce); };
        return member;
    };

    report(Step::Collecting);
    const std::set<std::string> hashes = source_.collect_attachment_hashes();
    cancel.check();

    report(Step::Metadata);
    std::vector<zip::StreamMember> members;
    write_manifest_plist(working_folder, create_manifest_plist(source, LocalDateTime::now()));
    members.push_back(from.file(MANIFEST_PLIST_NAME, working_folder / MANIFEST_PLIST_NAME));
    std::error_code ec;
    // Read only when no link inside the backup leads to it: its author could point one anywhere.
    if (os::is_reached_without_links(source, INFO_PLIST_NAME)) {
        members.push_back(from.file(INFO_PLIST_NAME, source / INFO_PLIST_NAME));
    }
    cancel.check();

    report(Step::MessagesDatabase);
    const fs::path messages_db = backup.get_messages_db_path();
    Sha256 messages_db_sha;
    members.push_back(named(from.hashed_file(stored_file_member(MESSAGES_DB_HASH), messages_db, messages_db_sha),
                            std::string(step_report(Step::MessagesDatabase).text)));
    // The write-ahead log goes in unchanged beside the database, so that the receiving side
    // applies it as we do. Its private copy holds the backup's bytes (decrypted when need be).
    const std::optional<fs::path> messages_db_wal = backup.messages_db_wal_path();
    Sha256 messages_db_wal_sha;
    if (messages_db_wal) {
        members.push_back(named(from.hashed_file(stored_file_member(MESSAGES_DB_WAL_HASH), *messages_db_wal, messages_db_wal_sha),
                                std::string(step_report(Step::MessagesDatabase).text)));
    }
    // The manifest names the chosen chats as the listing orders them, and the listing passes over
    // the whole date index and join table: unless it is known already, it is made beside the
    // compression, on a connection of its own, instead of after it.
    std::future<std::vector<ConversationInfo>> listing;
    if (!source_.has_source_listing()) {
        listing = std::async(std::launch::async, [messages_db, with_wal = messages_db_wal.has_value()] {
            return iPhoneMessageParser::list_conversations(messages_db, with_wal);
        });
    }
    cancel.check();

    PackagedAddressBooks address_books;
    report(Step::ContactsDatabase);
    if (auto member = from.address_book(CONTACTS_DB_RELATIVE_PATH, CONTACTS_DB_HASH, "Could not copy contacts database: ")) {
        members.push_back(named(std::move(*member), std::string(step_report(Step::ContactsDatabase).text)));
        address_books.contacts = true;
    }
    report(Step::ContactPhotosDatabase);
    if (auto member = from.address_book(CONTACTS_IMAGES_RELATIVE_PATH, CONTACTS_IMAGES_DB_HASH,
                                        "Could not copy contact photos database: ")) {
        members.push_back(named(std::move(*member), std::string(step_report(Step::ContactPhotosDatabase).text)));
        address_books.contact_photos = true;
    }
    cancel.check();

    const std::size_t n = hashes.size();
    band.start(report_of(Step::Attachments, {n}));
    fs::create_directories(output_path, ec);
    if (ec) throw InputOutputError("Cannot create output folder " + os::path_to_utf8(output_path) + ": " + ec.message());
    remove_abandoned_packages(output_path);
    std::set<std::string> included;
    std::vector<zip::StreamMember> attachments = from.attachments(hashes, included);
    // Attachment i of n (counting those left out) is named while it is written, and announced when
    // it is the first written of its ten.
    auto next = attachments.begin();
    std::size_t i = 0;
    std::optional<std::size_t> announced_ten;
    for (const std::string& id : hashes) {
        const std::size_t index = i++;
        if (next == attachments.end() || next->name != stored_file_member(id)) continue;
        const bool announce = announced_ten != index / ATTACHMENTS_PER_REPORT;
        if (announce) announced_ten = index / ATTACHMENTS_PER_REPORT;
        *next = named(std::move(*next), with_counts(step_report(Step::Attachment).text, {index + 1, n}), announce);
        ++next;
    }

    std::uint64_t total = 0;
    for (const auto& m : members) total += m.size;
    for (const auto& m : attachments) total += m.size;
    band.set_total(total);

    zip::ZipWriter writer(package_path, zip::WriterOptions{.replace_existing = options_.replace_existing,
                                                          .owner_only = backup.is_encrypted()});
    zip::StreamOptions options;
    options.jobs = compression_jobs_for(options_.compression_jobs);
    options.cancel = &cancel;
    options.after_last_member = [&] { report(Step::PackageFile); };
    options.on_bytes = [this, &total, &band](std::uint64_t done) {
        band.bytes_written(done);
        if (options_.byte_progress) options_.byte_progress(done, total);
    };
    writer.set_stream_options(std::move(options));
    for (auto& member : members) writer.add_stream(std::move(member));
    for (auto& member : attachments) writer.add_stream(std::move(member));

    zip::StreamMember manifest_db;
    manifest_db.name = MANIFEST_DB_NAME;
    manifest_db.deferred = true;
    manifest_db.prepare = [&](zip::StreamMember& self) {
        get_logger().info("Copied " + std::to_string(included.size()) + "/" + std::to_string(n) + " attachments");
        report(Step::ManifestDatabase);
        create_source_manifest_db(backup, working_folder, included, address_books, messages_db_wal.has_value());
        self.size = fs::file_size(working_folder / MANIFEST_DB_NAME);
        total += self.size;  // known only now; the byte count reaches it when this member is written
        self.mtime = modification_time(working_folder / MANIFEST_DB_NAME);
    };
    manifest_db.open = [&from, path = working_folder / MANIFEST_DB_NAME] {
        return from.wrapped(MANIFEST_DB_NAME, zip::open_file_reader(path));
    };
    writer.add_stream(std::move(manifest_db));

    zip::StreamMember manifest_json;
    manifest_json.name = PACKAGE_MANIFEST_NAME;
    manifest_json.deferred = true;
    manifest_json.prepare = [&](zip::StreamMember& self) {
        report(Step::PackageMetadata);
        if (listing.valid()) source_.keep_source_listing(listing.get());
        // Every byte of the messages database is in the archive by now (members are written in
        // order), so its digest is complete.
        PackageManifest record = source_.manifest_record(included, messages_db_sha.hex_digest());
        if (messages_db_wal) record.sms_db_wal_sha256 = messages_db_wal_sha.hex_digest();
        write_package_manifest(working_folder, record);
        self.size = fs::file_size(working_folder / PACKAGE_MANIFEST_NAME);
        total += self.size;
        self.mtime = modification_time(working_folder / PACKAGE_MANIFEST_NAME);
    };
    manifest_json.open = [&from, path = working_folder / PACKAGE_MANIFEST_NAME] {
        return from.wrapped(PACKAGE_MANIFEST_NAME, zip::open_file_reader(path));
    };
    writer.add_stream(std::move(manifest_json));

    writer.complete();
    // Once the package has its name the build is done: an interrupt no longer undoes or belies it.
    interruptible.finish_with([&] {
        cancel.check();
        writer.take_name();
    });

    report(Step::Done);
    get_logger().info("Created package: " + os::path_to_utf8(package_path) + " (" + megabytes(fs::file_size(package_path)) + " MB)");
    return package_path;
}

unsigned compression_jobs_for(unsigned requested) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return requested == 0 ? cores : std::min(requested, cores * MAX_COMPRESSION_JOBS_PER_CORE);
}

fs::path package_path_for(const fs::path& output_path, const std::string& client_name) {
    return output_path / os::utf8_to_path(package_file_name(client_name, LocalDateTime::now()));
}

void refuse_output_inside_backup(const fs::path& backup_folder, const fs::path& output_path) {
    if (is_same_or_inside(output_path, backup_folder)) {
        throw InvalidValueError("The output folder " + os::path_to_utf8(output_path) + " is inside the backup folder " +
                                os::path_to_utf8(backup_folder) +
                                "; a package is never written into the backup. Choose another folder.");
    }
}

void remove_abandoned_packages(const fs::path& output_path) noexcept {
    os::remove_abandoned_unfinished_files(output_path, PACKAGE_EXTENSION);
}

static_assert(MAX_SAFE_CLIENT_NAME_BYTES + std::string_view("_YYYYMMDD.casebind").size() +
                      zip::ZipWriter::MAX_UNFINISHED_SUFFIX_BYTES <= 255,
              "a package's unfinished name fits a file name");

void create_source_manifest_db(iPhoneBackup& source, const fs::path& working_folder,
                               const std::set<std::string>& included_hashes,
                               const std::optional<PackagedAddressBooks>& address_books, bool messages_db_wal) {
    const BackupManifest* manifest = source.file_manifest();
    create_manifest_db(working_folder, included_hashes, manifest ? manifest_lookup(*manifest) : nullptr, address_books,
                       messages_db_wal);
}

}  // namespace lexora
