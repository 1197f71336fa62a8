#pragma once
// The extractor's one window: choose a backup, tick conversations, create the package. Every
// read of a backup and every package build runs on a worker thread; the window only starts
// them and shows what they report.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QMainWindow>
#include <QPointer>

#include "extract_gui/window_environment.h"
#include "lexora/backup/backup_discovery.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/contacts/contact_maps.h"
#include "lexora/core/transfer_rate.h"
#include "lexora/crypto/passphrase.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;
class QUrl;
class QPushButton;
class QThread;
class QVBoxLayout;

namespace casebind::ui {
class CheckableTreeView;
}

namespace casebind::gui {

struct ConversationLoadResult;
class ConversationLoadWorker;
class PackageCreateWorker;

class ExtractorGUI : public QMainWindow {
    Q_OBJECT
public:
    explicit ExtractorGUI(WindowEnvironment environment = WindowEnvironment::system(), QWidget* parent = nullptr);
    // Waits for workers that still run (the program itself never destroys its window).
    ~ExtractorGUI() override;

    // The widgets that the flows read and write.
    struct Widgets {
        QComboBox* backup_combo = nullptr;
        QLabel* backup_info_label = nullptr;
        QPushButton* refresh_btn = nullptr;
        QPushButton* browse_backup_btn = nullptr;
        // Holds the title and the three steps; scrolls when the screen is too low for them.
        QScrollArea* steps_area = nullptr;
        QGroupBox* conversation_group = nullptr;
        ui::CheckableTreeView* conv_tree = nullptr;
        QPushButton* select_all_btn = nullptr;
        QPushButton* select_none_btn = nullptr;
        QLabel* selection_label = nullptr;
        QLineEdit* filter_edit = nullptr;
        QGroupBox* output_group = nullptr;
        QLineEdit* client_name_edit = nullptr;
        QLineEdit* output_dir_edit = nullptr;
        QPushButton* browse_output_btn = nullptr;
        QProgressBar* progress_bar = nullptr;
        QLabel* status_label = nullptr;
        QLabel* transfer_label = nullptr;  // bytes done and time left while a package is written
        QPushButton* cancel_btn = nullptr;
        QPushButton* create_btn = nullptr;
    };
    const Widgets& widgets() const { return widgets_; }

    const std::vector<lexora::BackupInfo>& available_backups() const { return available_backups_; }
    const std::optional<lexora::BackupInfo>& selected_backup() const { return selected_backup_; }
    const std::vector<lexora::ConversationInfo>& conversations() const { return conversations_; }
    lexora::BackupExtractor* extractor() const { return extractor_.get(); }
    const lexora::ContactMap& contacts() const { return contacts_; }
    const std::map<std::string, QIcon>& contact_avatars() const { return contact_avatars_; }
    // Whether the window still holds a backup's pass phrase (it hands it on to the load).
    bool holds_pass_phrase() const { return !backup_password_.empty(); }

private:
    void set_window_icon(const QString& icon_filename);
    void create_menu_bar();
    void show_about();
    void fit_to_screen();
    void create_widgets();
    void create_backup_section(QVBoxLayout* parent_layout);
    void create_conversation_section(QVBoxLayout* parent_layout);
    void create_output_section(QVBoxLayout* parent_layout);
    void create_action_section(QVBoxLayout* parent_layout);
    void fit_columns_to_headers();

    void initial_scan();
    void scan_for_backups();
    void fill_backup_combo();
    void choose_first_backup();
    int combo_index_of(const std::filesystem::path& backup_path) const;
    void show_combo_entry(int idx);
    void forget_loaded_backup();
    void drop_selection();
    void update_controls();
    void show_full_disk_access_dialog();
    void browse_output();
    void browse_backup();
    void offer_backups(std::vector<lexora::BackupInfo> backups);
    void check_for_updates_background();

    void on_backup_selected(int idx);
    void on_backup_activated(int idx);
    // The pass phrase typed into the password prompt under `label`; absent when cancelled or empty.
    std::optional<lexora::Passphrase> ask_password(const QString& label);
    void load_conversations();
    void on_conversations_loaded(const ConversationLoadResult& result);
    void on_load_error(const QString& error_msg);
    std::optional<QIcon> conversation_avatar(const lexora::ConversationInfo& conv) const;
    void refresh_conversation_tree();
    void update_selection_summary();
    void apply_filter();
    std::vector<lexora::BackupInfo> remembered_backups() const;
    void remember_browsed_folder(const std::filesystem::path& folder);
    void remember_output_folder(const QString& folder);
    std::optional<lexora::BackupInfo> read_browsed_backup(const std::filesystem::path& folder) const;

    void create_package();
    bool confirm_replacing(const std::filesystem::path& package);
    void remove_abandoned_packages_in_save_to();
    void closeEvent(QCloseEvent* event) override;
    void on_create_progress(int value, const QString& message);
    void on_create_bytes(quint64 done, quint64 total);
    void on_create_finished(const QString& package_path);
    void on_create_error(const QString& error_msg);
    void cancel_package();
    void on_create_cancelled();
    bool close_if_asked_to();
    void open_folder(const std::filesystem::path& folder);
    void open_url(const QUrl& url);

    void show_message(int icon, const QString& title, const QString& text);
    void keep_until_finished(QThread* worker);

    WindowEnvironment environment_;
    Widgets widgets_;

    std::vector<lexora::BackupInfo> available_backups_;
    std::optional<lexora::BackupInfo> selected_backup_;
    lexora::Passphrase backup_password_;
    // The chosen entry is not loaded (its load failed or its password was not given): choosing
    // it again tries again.
    bool retry_on_activation_ = false;
    // A load of selected_backup_ runs; its list is not there yet.
    bool loading_ = false;
    // A package is being built.
    bool building_ = false;
    // The user chose to stop the build and close: the window closes once the build has unwound.
    bool close_after_build_ = false;
    std::vector<lexora::ConversationInfo> conversations_;
    std::shared_ptr<lexora::BackupExtractor> extractor_;
    lexora::ContactMap contacts_;
    std::map<std::string, QIcon> contact_avatars_;
    QPointer<ConversationLoadWorker> load_worker_;
    QPointer<PackageCreateWorker> create_worker_;
    lexora::TransferRate create_rate_;  // of the build in progress
    // Every worker not yet ended, superseded loads included: none may be destroyed while it runs.
    std::vector<QPointer<QThread>> running_workers_;
};

}  // namespace casebind::gui
