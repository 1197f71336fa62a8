/*
 * Builds one package on a worker thread and reports through signals how it goes. run() hands the
 * chosen conversations to the shared extractor, sets up the build's options and runs the build to
 * its end. Callbacks turn progress into signals while it runs; after that comes finished,
 * cancelled or error, depending on how the build ended.
 */
#include "extract_gui/package_create_worker.h"

#include "extract_gui/window_texts.h"
#include "extract_gui/worker_failures.h"
#include "lexora/core/app_logger.h"
#include "lexora/packages/package_build.h"

namespace casebind::gui {

PackageCreateWorker::PackageCreateWorker(std::shared_ptr<lexora::BackupExtractor> extractor,
                                         std::vector<std::int64_t> selected_ids, QString output_dir,
                                         QString client_name, MemberReaderWrapper member_reader_wrapper,
                                         QObject* parent)
    : QThread(parent),
      extractor_(std::move(extractor)),
      selected_ids_(std::move(selected_ids)),
      output_dir_(std::move(output_dir)),
      client_name_(std::move(client_name)),
      member_reader_wrapper_(std::move(member_reader_wrapper)) {}

void PackageCreateWorker::run() {
    lexora::run_thread_body("PackageCreateWorker", [&] {
        run_reporting_failures([&] {
            // This catch sits inside the failure reporting on purpose: one level further out, a
            // cancelled build would be reported as an error.
            try {
                extractor_->set_selected_conversations(selected_ids_);
                lexora::PackageBuildOptions options;
                options.progress = [this](int current, int /*total*/, const std::string& message) {
                    emit progress(current, QString::fromStdString(message));
                };
                options.byte_progress = [this](std::uint64_t done, std::uint64_t total) {
                    emit bytes(static_cast<quint64>(done), static_cast<quint64>(total));
                };
                // The build only borrows the token. It belongs to the worker, so cancel() can
                // reach it from another thread while the build runs.
                options.cancel = &cancel_;
                options.replace_existing = replace_existing_;
                options.member_reader_wrapper = member_reader_wrapper_;
                const std::filesystem::path package = lexora::PackageBuild(*extractor_, std::move(options))
                                                          .run(to_path(output_dir_), client_name_.toStdString());
                emit finished(to_qstring(package));
            } catch (const lexora::OperationCancelled&) {
                // Asked for, so no failure to report; the build has already removed what it made.
                emit cancelled();
            }
        }, [&](const QString& message) { emit error(message); });
    });
}

}  // namespace casebind::gui
