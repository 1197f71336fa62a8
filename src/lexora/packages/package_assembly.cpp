// The package build: gathers the selection's files in a private working folder, writes the
// metadata, zips the folder into the output folder and removes the working folder.

#include <cstdio>
#include <cstdio>

#include "lexora/core/app_logger.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/formats/backup_file_ids.h"
#include "lexora/core/errors.h"
#include "lexora/core/output_silencer.h"
#include "lexora/core/platform_files.h"
#include "lexora/crypto/backup_crypto.h"
#include "lexora/core/temp_folder.h"
#include "lexora/core/temp_registry.h"
#include "lexora/formats/zip_archive.h"

namespace lexora {

namespace fs = std::filesystem;

namespace {

// Copies a file and its modification time (the archive stamps members with it).
void copy_with_times(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) throw InputOutputError("Cannot create folder " + to.parent_path().string() + ": " + ec.message());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw InputOutputError("Cannot copy " + from.string() + ": " + ec.message());
    auto when = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, when, ec);
}

// Writes decrypted bytes to a new private file, then wipes them.
void write_bytes(const fs::path& path, Bytes& bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    struct Wipe {
        Bytes& bytes;
        ~Wipe() { crypto::cleanse(bytes.data(), bytes.size()); }
    } wipe{bytes};
    FilePtr out = open_private_output(path);
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size() || std::fclose(out.release()) != 0)
        throw InputOutputError("Cannot write " + path.string());
}

std::string megabytes(std::uintmax_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1024.0 / 1024.0);
    return buf;
}

}  // namespace

fs::path BackupExtractor::create_package(const fs::path& output_path, const std::string& client_name,
                                         const ProgressCallback& progress_callback) {
    loaded_backup();
    if (selected_chat_ids_.empty()) throw InvalidValueError(NO_SELECTION_MESSAGE);

    const fs::path working_folder = create_private_temp_dir("casebind_");
    temp_dir_ = working_folder;
    struct Cleanup {
        BackupExtractor& self;
        fs::path folder;
        ~Cleanup() {
            remove_tree_quietly(folder);
            self.temp_dir_.reset();
        }
    } cleanup{*this, working_folder};

    const ProgressCallback report = progress_callback ? progress_callback : [](int, int, const std::string&) {};
    return build_package(working_folder, output_path, client_name, report);
}

fs::path BackupExtractor::build_package(const fs::path& working_folder, const fs::path& output_path,
                                        const std::string& client_name, const ProgressCallback& report) {
    iPhoneBackup& backup = loaded_backup();
    const fs::path source = backup.path();

    report(0, 100, "Collecting attachments...");
    const std::set<std::string> hashes = collect_attachment_hashes();

    report(5, 100, "Creating metadata...");
    write_manifest_plist(working_folder, create_manifest_plist());
    std::error_code ec;
    if (is_reached_without_links(source, INFO_PLIST_NAME)) copy_with_times(source / INFO_PLIST_NAME, working_folder / INFO_PLIST_NAME);

    report(10, 100, "Copying messages database...");
    copy_with_times(backup.get_messages_db_path(), working_folder / stored_file_member(MESSAGES_DB_HASH));

    report(15, 100, "Copying contacts database...");
    copy_address_book_database(working_folder, CONTACTS_DB_RELATIVE_PATH, CONTACTS_DB_HASH,
                               "Could not copy contacts database: ");

    report(18, 100, "Copying contact photos database...");
    copy_address_book_database(working_folder, CONTACTS_IMAGES_RELATIVE_PATH, CONTACTS_IMAGES_DB_HASH,
                               "Could not copy contact photos database: ");

    report(20, 100, "Copying " + std::to_string(hashes.size()) + " attachments...");
    const std::set<std::string> included = copy_attachments(working_folder, hashes, report);

    report(85, 100, "Creating manifest database...");
    create_manifest_db(working_folder, included);

    report(90, 100, "Creating package metadata...");
    write_package_manifest(working_folder, create_manifest_json(working_folder, included));

    report(95, 100, "Creating package file...");
    fs::create_directories(output_path, ec);
    if (ec) throw InputOutputError("Cannot create output folder " + output_path.string() + ": " + ec.message());
    const fs::path package_path = output_path / zip::path_from_utf8(package_file_name(client_name, LocalDateTime::now()));
    if (archive_writer_) {
        archive_writer_(working_folder, package_path);
    } else {
        zip::write_folder_archive(working_folder, package_path);
    }

    report(100, 100, "Package created successfully!");
    get_logger().info("Created package: " + package_path.string() + " (" + megabytes(fs::file_size(package_path)) + " MB)");
    return package_path;
}

void BackupExtractor::set_archive_writer(ArchiveWriter writer) { archive_writer_ = std::move(writer); }

void BackupExtractor::copy_address_book_database(const fs::path& working_folder, const char* relative_path,
                                                 const char* file_hash, const char* warning_lead) {
    iPhoneBackup& backup = loaded_backup();
    const fs::path target = working_folder / stored_file_member(file_hash);
    if (ThreadSafeEncryptedBackup* reader = backup.encrypted_backup()) {
        std::optional<fs::path> temp;
        try {
            temp = create_private_temp_file(".db");
            {
                ScopedOutputSilencer quiet;
                reader->extract_file(relative_path, *temp, std::string(HOME_DOMAIN));
            }
            copy_with_times(*temp, target);
        } catch (const std::exception& e) {
            get_logger().warning(std::string(warning_lead) + e.what());
        }
        if (temp) remove_temp_file(*temp);
        return;
    }
    if (std::optional<fs::path> stored = backup.stored_file(file_hash)) copy_with_times(*stored, target);
}

std::set<std::string> BackupExtractor::copy_attachments(const fs::path& working_folder,
                                                        const std::set<std::string>& hashes,
                                                        const ProgressCallback& report) {
    iPhoneBackup& backup = loaded_backup();
    ThreadSafeEncryptedBackup* reader = backup.encrypted_backup();
    std::set<std::string> included;
    const std::size_t n = hashes.size();
    std::size_t i = 0;
    for (const std::string& id : hashes) {
        if (i % 10 == 0) {
            report(attachment_progress(i, n), 100,
                   "Copying attachment " + std::to_string(i + 1) + "/" + std::to_string(n) + "...");
        }
        ++i;
        const fs::path target = working_folder / stored_file_member(id);
        if (reader) {
            try {
                sqlite::Statement row =
                    reader->manifest_db().prepare("SELECT relativePath, domain FROM Files WHERE fileID = ?");
                row.bind(1, id);
                if (!row.step()) continue;
                std::optional<std::string> relative = row.get_text(0);
                std::optional<std::string> domain = row.get_text(1);
                Bytes bytes;
                {
                    ScopedOutputSilencer quiet;
                    bytes = reader->extract_bytes(relative.value_or(""), domain);
                }
                if (bytes.empty()) continue;
                write_bytes(target, bytes);
                included.insert(id);
            } catch (const std::exception& e) {
                get_logger().warning("Could not extract attachment " + id + ": " + e.what());
            }
            continue;
        }
        const std::optional<fs::path> stored = backup.stored_file(id);
        if (!stored) continue;
        copy_with_times(*stored, target);
        included.insert(id);
    }
    get_logger().info("Copied " + std::to_string(included.size()) + "/" + std::to_string(n) + " attachments");
    return included;
}

}  // namespace lexora
