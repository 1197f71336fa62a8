#pragma once
// Builds a package off the interface thread from the extractor that was loaded when the user
// pressed "Create Package".

#include <cstdint>
#include <memory>
#include <vector>

#include <QString>
#include <QThread>

#include "lexora/core/cancel.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/packages/package_build.h"

namespace casebind::gui {

class PackageCreateWorker : public QThread {
    Q_OBJECT
public:
    using MemberReaderWrapper = decltype(lexora::PackageBuildOptions::member_reader_wrapper);

    PackageCreateWorker(std::shared_ptr<lexora::BackupExtractor> extractor, std::vector<std::int64_t> selected_ids,
                        QString output_dir, QString client_name, MemberReaderWrapper member_reader_wrapper = {},
                        QObject* parent = nullptr);

    const std::vector<std::int64_t>& selected_ids() const { return selected_ids_; }
    const QString& output_dir() const { return output_dir_; }
    const QString& client_name() const { return client_name_; }
    // Whether an earlier package of the same name may be replaced (the user agreed to it).
    void set_replace_existing(bool replace) { replace_existing_ = replace; }
    // Stops the build at its next piece (from the interface thread); it then leaves nothing behind.
    void cancel() noexcept { cancel_.cancel(); }

signals:
    void progress(int percent, const QString& message);
    // Uncompressed bytes written so far and in all, while the members are written.
    void bytes(quint64 done, quint64 total);
    // The worker's own result (the package's path), distinct from QThread's end notification.
    void finished(const QString& package_path);
    void error(const QString& message);
    // The build stopped because it was asked to; it left nothing behind.
    void cancelled();

protected:
    void run() override;

private:
    // Kept until the worker itself goes, so a load that replaces the window's extractor meanwhile
    // cannot close it under the build.
    std::shared_ptr<lexora::BackupExtractor> extractor_;
    std::vector<std::int64_t> selected_ids_;
    QString output_dir_;
    QString client_name_;
    MemberReaderWrapper member_reader_wrapper_;
    bool replace_existing_ = false;
    lexora::CancelToken cancel_;
};

}  // namespace casebind::gui
