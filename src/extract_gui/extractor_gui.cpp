#include "extract_gui/extractor_gui.h"

#include <algorithm>
#include <limits>
#include <set>

#include <QComboBox>
#include <QCursor>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "extract_gui/conversation_load_worker.h"
#include "extract_gui/package_create_worker.h"
#include "extract_gui/window_texts.h"
#include "lexora/backup/backup_list_text.h"
#include "lexora/backup/iphone_backup.h"
#include "lexora/backup/password_tries.h"
#include "lexora/contacts/contact_maps.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/version.h"
#include "lexora/core/website.h"
#include "lexora/crypto/backup_crypto.h"
#include "lexora/messages/conversation_list_text.h"
#include "lexora/packages/package_build.h"
#include "ui/checkable_tree_view.h"
#include "ui/theme.h"
#include "lexora/system/os.h"

namespace casebind::gui {

namespace {

constexpr int START_DELAY_MS = 100;
constexpr int CHECK_COLUMN_WIDTH = 50;
constexpr int CHECK_AND_AVATAR_COLUMN_WIDTH = 74;
constexpr QSize DESIGNED_SIZE(960, 900);
constexpr QSize MINIMUM_SIZE(800, 860);
// What the window's frame (title bar, borders) takes of the screen beyond the window itself;
// the frame is only known once the window is shown.
constexpr QSize FRAME_ALLOWANCE(16, 40);

constexpr const char* OUTPUT_FOLDER_KEY = "output/folder";
constexpr const char* BROWSED_FOLDERS_KEY = "backups/browsed";
constexpr const char* WINDOW_SIZE_KEY = "window/size";
constexpr qsizetype REMEMBERED_FOLDERS = 10;

QString secondary_colour_style() { return QString("color: %1;").arg(ui::TEXT_SECONDARY); }

QLabel* secondary_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(secondary_colour_style());
    return label;
}

}  // namespace

ExtractorGUI::ExtractorGUI(WindowEnvironment environment, QWidget* parent)
    : QMainWindow(parent), environment_(std::move(environment)) {
    setWindowTitle("Casebind Extractor");
    fit_to_screen();
    if (environment_.platform.is_windows()) set_window_icon("Casebind_Extractor.ico");

    create_menu_bar();
    create_widgets();
    setStyleSheet(ui::get_stylesheet());
    fit_columns_to_headers();
    update_controls();

    QTimer::singleShot(START_DELAY_MS, this, &ExtractorGUI::initial_scan);
    QTimer::singleShot(START_DELAY_MS, this, &ExtractorGUI::check_for_updates_background);
}

ExtractorGUI::~ExtractorGUI() {
    for (const QPointer<QThread>& worker : running_workers_) {
        if (!worker) continue;
        // A load waiting for a pass phrase would otherwise wait for this window forever.
        if (auto* load = qobject_cast<ConversationLoadWorker*>(worker.data())) load->give_up_asking();
        worker->wait();
        delete worker.data();
    }
}

void ExtractorGUI::set_window_icon(const QString& icon_filename) {
    const std::filesystem::path base = environment_.application_dir;
    for (const std::filesystem::path& folder : {base, base / "installer", base / "resources"}) {
        const std::filesystem::path candidate = folder / to_path(icon_filename);
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) {
            setWindowIcon(QIcon(to_qstring(candidate)));
            return;
        }
    }
}

void ExtractorGUI::create_menu_bar() {
    QMenu* help = menuBar()->addMenu("&Help");
    connect(help->addAction("Online Documentation"), &QAction::triggered, this,
            [this] { open_url(QUrl(lexora::DOCS_URL)); });
    help->addSeparator();
    connect(help->addAction("Privacy Policy"), &QAction::triggered, this,
            [this] { open_url(QUrl(lexora::PRIVACY_URL)); });
    help->addSeparator();
    connect(help->addAction("Show Log File"), &QAction::triggered, this,
            [this] { open_folder(lexora::get_log_dir(environment_.platform)); });
    help->addSeparator();
    connect(help->addAction("About Casebind Extractor"), &QAction::triggered, this, &ExtractorGUI::show_about);
}

void ExtractorGUI::show_about() {
    QMessageBox box(QMessageBox::NoIcon, "About Casebind Extractor",
                    QString("Casebind Extractor\nVersion %1\nlexora library %2\n\n"
                            "Creates .casebind packages from iPhone backups\n\n"
                            "Copyright \u00A9 Casebind. All rights reserved.")
                        .arg(lexora::APPLICATION_VERSION, lexora::VERSION),
                    QMessageBox::Ok, this);
    if (!windowIcon().isNull()) box.setIconPixmap(windowIcon().pixmap(64, 64));
    environment_.run_message_box(box);
}

// The designed size where the screen has room for it; on a lower screen (a 1366 x 768 laptop, or
// 150 % scaling) the window takes what there is and the steps scroll, while the progress and
// "Create Package" stay in view below them.
void ExtractorGUI::fit_to_screen() {
    QSize room = DESIGNED_SIZE;
    if (environment_.available_area) room = (*environment_.available_area - FRAME_ALLOWANCE).expandedTo(QSize(1, 1));
    QSize size = DESIGNED_SIZE;
    if (environment_.settings) {
        const QSize remembered = environment_.settings->value(WINDOW_SIZE_KEY).toSize();
        if (remembered.isValid()) size = remembered;
    }
    setMinimumSize(MINIMUM_SIZE.boundedTo(room));
    resize(size.boundedTo(room).expandedTo(minimumSize()));
}

void ExtractorGUI::create_widgets() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(12);

    auto* steps = new QWidget;
    auto* layout = new QVBoxLayout(steps);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    widgets_.steps_area = new QScrollArea;
    widgets_.steps_area->setWidgetResizable(true);
    widgets_.steps_area->setFrameShape(QFrame::NoFrame);
    widgets_.steps_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    widgets_.steps_area->setWidget(steps);
    // The steps lie on the window's own background, as if there were no scroll area.
    widgets_.steps_area->viewport()->setAutoFillBackground(false);
    steps->setAutoFillBackground(false);
    outer->addWidget(widgets_.steps_area, 1);

    auto* title = new QLabel("Casebind Extractor");
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QString("font-size: 22px; font-weight: bold; color: %1;").arg(ui::PRIMARY));
    layout->addWidget(title);

    auto* subtitle = new QLabel("Create text message packages for your legal team");
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(QString("color: %1; font-size: 13px;").arg(ui::TEXT_SECONDARY));
    layout->addWidget(subtitle);
    layout->addSpacing(8);

    create_backup_section(layout);
    create_conversation_section(layout);
    create_output_section(layout);
    create_action_section(outer);
}

void ExtractorGUI::create_backup_section(QVBoxLayout* parent_layout) {
    auto* group = new QGroupBox("Step 1: Select iPhone Backup");
    auto* layout = new QVBoxLayout(group);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Backup:"));
    widgets_.backup_combo = new QComboBox;
    widgets_.backup_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(widgets_.backup_combo, &QComboBox::currentIndexChanged, this, &ExtractorGUI::on_backup_selected);
    // Choosing the entry that is already chosen changes no index; after a failed load it retries.
    connect(widgets_.backup_combo, &QComboBox::activated, this, &ExtractorGUI::on_backup_activated);
    row->addWidget(widgets_.backup_combo);
    widgets_.refresh_btn = new QPushButton("Refresh");
    connect(widgets_.refresh_btn, &QPushButton::clicked, this, &ExtractorGUI::scan_for_backups);
    row->addWidget(widgets_.refresh_btn);
    widgets_.browse_backup_btn = new QPushButton("Browse...");
    connect(widgets_.browse_backup_btn, &QPushButton::clicked, this, &ExtractorGUI::browse_backup);
    row->addWidget(widgets_.browse_backup_btn);
    layout->addLayout(row);

    widgets_.backup_info_label = secondary_label("Scanning for backups...");
    layout->addWidget(widgets_.backup_info_label);

    parent_layout->addWidget(group);
}

void ExtractorGUI::create_conversation_section(QVBoxLayout* parent_layout) {
    auto* group = new QGroupBox("Step 2: Select Conversations to Include");
    widgets_.conversation_group = group;
    auto* layout = new QVBoxLayout(group);

    widgets_.filter_edit = new QLineEdit;
    widgets_.filter_edit->setPlaceholderText("Filter by name, number or participant");
    widgets_.filter_edit->setClearButtonEnabled(true);
    connect(widgets_.filter_edit, &QLineEdit::textChanged, this, &ExtractorGUI::apply_filter);
    layout->addWidget(widgets_.filter_edit);

    widgets_.conv_tree = new ui::CheckableTreeView({
        {"", CHECK_COLUMN_WIDTH, Qt::AlignCenter},
        {"Conversation", 250, Qt::AlignLeft | Qt::AlignVCenter},
        {"Messages", 80, Qt::AlignCenter},
        {"Attachments", 90, Qt::AlignCenter},
        {"Date Range", 180, Qt::AlignLeft | Qt::AlignVCenter},
    });
    widgets_.conv_tree->setMinimumHeight(180);
    connect(widgets_.conv_tree, &ui::CheckableTreeView::checkStateChanged, this,
            &ExtractorGUI::update_selection_summary);
    layout->addWidget(widgets_.conv_tree, 1);

    auto* row = new QHBoxLayout;
    widgets_.select_all_btn = new QPushButton("Select All");
    // Both act on the rows in view: with a filter typed, the rows it hides keep their ticks.
    connect(widgets_.select_all_btn, &QPushButton::clicked, this,
            [this] { widgets_.conv_tree->set_all_checked(true, true); });
    row->addWidget(widgets_.select_all_btn);
    widgets_.select_none_btn = new QPushButton("Select None");
    connect(widgets_.select_none_btn, &QPushButton::clicked, this,
            [this] { widgets_.conv_tree->set_all_checked(false, true); });
    row->addWidget(widgets_.select_none_btn);
    row->addSpacing(20);
    widgets_.selection_label = secondary_label("No conversations loaded");
    row->addWidget(widgets_.selection_label);
    row->addStretch();
    layout->addLayout(row);

    parent_layout->addWidget(group, 1);
}

void ExtractorGUI::create_output_section(QVBoxLayout* parent_layout) {
    auto* group = new QGroupBox("Step 3: Create Package");
    widgets_.output_group = group;
    auto* layout = new QVBoxLayout(group);

    auto* name_row = new QHBoxLayout;
    name_row->addWidget(new QLabel("Client Name:"));
    widgets_.client_name_edit = new QLineEdit("Client");
    widgets_.client_name_edit->setMaximumWidth(250);
    name_row->addWidget(widgets_.client_name_edit);
    name_row->addWidget(secondary_label("(used in package filename)"));
    name_row->addStretch();
    layout->addLayout(name_row);

    auto* folder_row = new QHBoxLayout;
    folder_row->addWidget(new QLabel("Save To:"));
    // Many Linux accounts have no Desktop folder; a folder that is not there would only be
    // refused by the first "Create Package".
    const std::filesystem::path desktop = environment_.platform.desktop.empty()
                                              ? environment_.platform.home / "Desktop"
                                              : environment_.platform.desktop;
    std::error_code desktop_ec;
    const bool has_desktop = std::filesystem::is_directory(desktop, desktop_ec);
    QString output_folder = native_path_text(has_desktop ? desktop : environment_.platform.home);
    if (environment_.settings) {
        const QString remembered = environment_.settings->value(OUTPUT_FOLDER_KEY).toString();
        std::error_code remembered_ec;
        if (!remembered.isEmpty() && std::filesystem::is_directory(to_path(remembered), remembered_ec))
            output_folder = remembered;
    }
    widgets_.output_dir_edit = new QLineEdit(output_folder);
    folder_row->addWidget(widgets_.output_dir_edit);
    widgets_.browse_output_btn = new QPushButton("Browse...");
    connect(widgets_.browse_output_btn, &QPushButton::clicked, this, &ExtractorGUI::browse_output);
    folder_row->addWidget(widgets_.browse_output_btn);
    layout->addLayout(folder_row);

    parent_layout->addWidget(group);
}

void ExtractorGUI::create_action_section(QVBoxLayout* parent_layout) {
    widgets_.progress_bar = new QProgressBar;
    widgets_.progress_bar->setValue(0);
    widgets_.progress_bar->setTextVisible(false);
    parent_layout->addWidget(widgets_.progress_bar);

    // The step on the left, the bytes and the time left on the right, on one line so that the
    // controls below stay where they are when a build starts.
    auto* status_row = new QHBoxLayout;
    widgets_.status_label = new QLabel("Ready");
    widgets_.status_label->setObjectName("statusLabel");
    status_row->addWidget(widgets_.status_label, 1);
    widgets_.transfer_label = secondary_label("");
    widgets_.transfer_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status_row->addWidget(widgets_.transfer_label);
    parent_layout->addLayout(status_row);

    auto* row = new QHBoxLayout;
    row->addStretch();
    widgets_.cancel_btn = new QPushButton("Cancel");
    connect(widgets_.cancel_btn, &QPushButton::clicked, this, &ExtractorGUI::cancel_package);
    row->addWidget(widgets_.cancel_btn);
    widgets_.create_btn = new QPushButton("Create Package");
    widgets_.create_btn->setObjectName("exportButton");
    widgets_.create_btn->setCursor(Qt::PointingHandCursor);
    connect(widgets_.create_btn, &QPushButton::clicked, this, &ExtractorGUI::create_package);
    row->addWidget(widgets_.create_btn);
    parent_layout->addLayout(row);
}

void ExtractorGUI::fit_columns_to_headers() {
    // The stylesheet's bold, padded header texts need more than the narrow columns give them
    // ("Attachments" would be cut to "ttachment"); a column is widened just enough, never narrowed.
    QHeaderView* header = widgets_.conv_tree->header();
    header->ensurePolished();
    for (int column = 1; column < header->count() - 1; ++column)
        widgets_.conv_tree->setColumnWidth(
            column, std::max(widgets_.conv_tree->columnWidth(column), header->sectionSizeHint(column)));
}

// ---- Step 1: finding and choosing a backup ----

void ExtractorGUI::initial_scan() {
    remove_abandoned_packages_in_save_to();
    if (environment_.platform.is_macos() &&
        !lexora::check_full_disk_access(environment_.platform, environment_.list_directory)) {
        show_full_disk_access_dialog();
        return;
    }
    scan_for_backups();
}

void ExtractorGUI::scan_for_backups() {
    widgets_.status_label->setText("Scanning for backups...");
    std::vector<lexora::BackupInfo> found;
    try {
        found = lexora::find_available_backups({}, environment_.platform, environment_.list_directory);
        // Folders browsed to before come first, as they did when they were browsed to.
        std::vector<lexora::BackupInfo> remembered = remembered_backups();
        std::erase_if(found, [&](const lexora::BackupInfo& standard) {
            return std::any_of(remembered.begin(), remembered.end(),
                               [&](const lexora::BackupInfo& browsed) { return browsed.path == standard.path; });
        });
        found.insert(found.begin(), std::make_move_iterator(remembered.begin()),
                     std::make_move_iterator(remembered.end()));
    } catch (const lexora::FullDiskAccessError&) {
        show_full_disk_access_dialog();
        drop_selection();
        // Emptied before the combo changes, so the index changes below select nothing.
        available_backups_.clear();
        widgets_.backup_combo->clear();
        widgets_.backup_combo->addItem("Permission required");
        widgets_.backup_info_label->setText("Full Disk Access required.");
        widgets_.status_label->setText("Permission required");
        return;
    }
    available_backups_ = std::move(found);
    if (available_backups_.empty()) {
        drop_selection();
        widgets_.backup_combo->clear();
        widgets_.backup_combo->addItem("No backups found");
        widgets_.backup_info_label->setText("No iTunes/Finder backups found.");
        widgets_.status_label->setText("No backups found");
        return;
    }
    fill_backup_combo();
    // The backup whose list is shown (or loading) stays chosen while it is still there; one that
    // went takes its list along, so nothing can be packaged under another entry's name.
    const int kept = selected_backup_ ? combo_index_of(selected_backup_->path) : -1;
    if (kept < 0) {
        drop_selection();
        choose_first_backup();
        return;
    }
    selected_backup_ = available_backups_[static_cast<std::size_t>(kept)];
    show_combo_entry(kept);
    widgets_.status_label->setText("Ready");
}

void ExtractorGUI::fill_backup_combo() {
    QComboBox* combo = widgets_.backup_combo;
    combo->blockSignals(true);
    combo->clear();
    for (const lexora::BackupInfo& backup : available_backups_)
        combo->addItem(QString::fromStdString(lexora::backup_list_label(backup)));
    combo->blockSignals(false);
    widgets_.backup_info_label->setText(QString("Found %1 backup(s)").arg(available_backups_.size()));
}

void ExtractorGUI::choose_first_backup() {
    widgets_.status_label->setText("Ready - select a backup");
    // Shown without a change signal, so the one call below is the only selection.
    show_combo_entry(0);
    on_backup_selected(0);
}

int ExtractorGUI::combo_index_of(const std::filesystem::path& backup_path) const {
    for (std::size_t i = 0; i < available_backups_.size(); ++i)
        if (available_backups_[i].path == backup_path) return static_cast<int>(i);
    return -1;
}

void ExtractorGUI::show_combo_entry(int idx) {
    const QSignalBlocker blocker(widgets_.backup_combo);
    widgets_.backup_combo->setCurrentIndex(idx);
}

void ExtractorGUI::show_full_disk_access_dialog() {
    if (!environment_.platform.is_macos()) return;
    QMessageBox box(this);
    box.setWindowTitle("Permission Required");
    box.setIcon(QMessageBox::Warning);
    box.setText("Full Disk Access Required");
    box.setInformativeText(
        "macOS requires Full Disk Access permission to read iPhone backups.\n"
        "\n"
        "1. Click 'Open System Settings' below\n"
        "2. Find this app and enable the toggle\n"
        "3. Click 'Refresh' to rescan for backups");
    QPushButton* open_settings = box.addButton("Open System Settings", QMessageBox::ActionRole);
    box.addButton(QMessageBox::Close);
    environment_.run_message_box(box);
    if (box.clickedButton() == open_settings)
        lexora::open_full_disk_access_settings(environment_.platform, environment_.run_command);
}

void ExtractorGUI::browse_output() {
    const QString folder = environment_.choose_folder(this, "Select Output Directory");
    if (folder.isEmpty()) return;
    widgets_.output_dir_edit->setText(folder);
    remember_output_folder(folder);
}

void ExtractorGUI::browse_backup() {
    const QString folder = environment_.choose_folder(this, "Select iPhone Backup Folder");
    if (folder.isEmpty()) return;
    try {
        // A folder that holds backups (a copy of the backup folder, say) offers them all.
        const std::filesystem::path chosen = to_path(folder);
        if (!std::filesystem::exists(chosen / "Manifest.plist")) {
            std::vector<lexora::BackupInfo> inside = lexora::find_backups_in_folder(chosen, environment_.list_directory);
            if (!inside.empty()) {
                remember_browsed_folder(chosen);
                offer_backups(std::move(inside));
                return;
            }
        }
        std::optional<lexora::BackupInfo> info = read_browsed_backup(chosen);
        if (!info) {
            show_message(QMessageBox::Warning, "Invalid Backup", "No messages database found.");
            return;
        }
        remember_browsed_folder(chosen);
        offer_backups({std::move(*info)});
    } catch (const std::exception& e) {
        show_message(QMessageBox::Critical, "Error", QString("Could not load backup: %1").arg(e.what()));
    }
}

// The record of a backup folder the user chose; absent when it holds no messages database.
std::optional<lexora::BackupInfo> ExtractorGUI::read_browsed_backup(const std::filesystem::path& folder) const {
    lexora::iPhoneBackup backup(folder);
    backup.load();
    if (!backup.has_messages_db()) return std::nullopt;
    lexora::BackupInfo info;
    info.path = folder;
    info.device_name = backup.device_name().value_or("Unknown Device");
    info.product_type = backup.product_type().value_or("");
    info.ios_version = backup.ios_version().value_or("");
    info.backup_date = backup.backup_date();
    info.is_encrypted = backup.is_encrypted();
    info.udid = backup.udid();
    return info;
}

// The backups of the folders browsed to in earlier runs, the latest first: each folder is a
// backup or holds backups. One that has gone or cannot be read is passed over.
std::vector<lexora::BackupInfo> ExtractorGUI::remembered_backups() const {
    std::vector<lexora::BackupInfo> backups;
    if (!environment_.settings) return backups;
    for (const QString& text : environment_.settings->value(BROWSED_FOLDERS_KEY).toStringList()) {
        const std::filesystem::path folder = to_path(text);
        try {
            std::error_code ec;
            if (!std::filesystem::is_directory(folder, ec)) continue;
            if (!std::filesystem::exists(folder / "Manifest.plist")) {
                for (lexora::BackupInfo& backup : lexora::find_backups_in_folder(folder, environment_.list_directory))
                    backups.push_back(std::move(backup));
            } else if (std::optional<lexora::BackupInfo> backup = read_browsed_backup(folder)) {
                backups.push_back(std::move(*backup));
            }
        } catch (const std::exception& e) {
            lexora::get_logger().warning("Could not read the browsed folder " + lexora::os::path_to_utf8(folder) +
                                         ": " + e.what());
        }
    }
    return backups;
}

void ExtractorGUI::remember_browsed_folder(const std::filesystem::path& folder) {
    if (!environment_.settings) return;
    QStringList folders = environment_.settings->value(BROWSED_FOLDERS_KEY).toStringList();
    const QString text = to_qstring(folder);
    folders.removeAll(text);
    folders.prepend(text);
    while (folders.size() > REMEMBERED_FOLDERS) folders.removeLast();
    environment_.settings->setValue(BROWSED_FOLDERS_KEY, folders);
}

void ExtractorGUI::remember_output_folder(const QString& folder) {
    if (environment_.settings) environment_.settings->setValue(OUTPUT_FOLDER_KEY, folder);
}

// Browsed backups go first in the combo (each backup once), and the first of them is loaded.
void ExtractorGUI::offer_backups(std::vector<lexora::BackupInfo> backups) {
    std::erase_if(available_backups_, [&](const lexora::BackupInfo& listed) {
        return std::any_of(backups.begin(), backups.end(),
                           [&](const lexora::BackupInfo& offered) { return offered.path == listed.path; });
    });
    available_backups_.insert(available_backups_.begin(), std::make_move_iterator(backups.begin()),
                              std::make_move_iterator(backups.end()));
    fill_backup_combo();
    choose_first_backup();
}

void ExtractorGUI::check_for_updates_background() {
    if (environment_.start_update_check) environment_.start_update_check(this);
}

// ---- Step 2: loading and listing conversations ----

void ExtractorGUI::on_backup_activated(int idx) {
    if (retry_on_activation_ && idx == widgets_.backup_combo->currentIndex()) on_backup_selected(idx);
}

void ExtractorGUI::on_backup_selected(int idx) {
    if (idx < 0 || idx >= static_cast<int>(available_backups_.size())) return;
    const lexora::BackupInfo backup = available_backups_[static_cast<std::size_t>(idx)];
    const bool was_retrying = retry_on_activation_;
    retry_on_activation_ = false;

    lexora::Passphrase pass_phrase;
    if (backup.is_encrypted) {
        std::optional<lexora::Passphrase> entered =
            ask_password(QString("Enter password for '%1':").arg(QString::fromStdString(backup.device_name)));
        if (!entered) {
            widgets_.status_label->setText("Password required for encrypted backup");
            // The combo goes back to the backup whose list is shown (or loading): the list and
            // the package always belong to the entry the combo names.
            const int shown = selected_backup_ ? combo_index_of(selected_backup_->path) : -1;
            if (shown >= 0 && shown != idx) {
                show_combo_entry(shown);
                retry_on_activation_ = was_retrying;
            } else {
                retry_on_activation_ = true;
            }
            return;
        }
        pass_phrase = std::move(*entered);
    }
    backup_password_ = std::move(pass_phrase);
    selected_backup_ = backup;

    widgets_.backup_info_label->setText(
        backup_details_text(backup.product_type, backup.ios_version, backup.is_encrypted));
    if (std::optional<std::string> client = client_name_from_device_name(backup.device_name))
        widgets_.client_name_edit->setText(QString::fromStdString(*client));

    load_conversations();
}

std::optional<lexora::Passphrase> ExtractorGUI::ask_password(const QString& label) {
    QInputDialog dialog(this);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setWindowTitle("Encrypted Backup");
    dialog.setLabelText(label);
    dialog.setTextEchoMode(QLineEdit::Password);
    const bool accepted = environment_.run_input_dialog(dialog);
    const QString entered = dialog.textValue();
    if (!accepted || entered.isEmpty()) return std::nullopt;
    return lexora::Passphrase(entered.toStdString());
}

void ExtractorGUI::load_conversations() {
    if (!selected_backup_) return;
    widgets_.progress_bar->setRange(0, 0);
    widgets_.status_label->setText("Loading conversations...");
    // The list of the backup chosen before goes at once: under the new entry's name it would be
    // taken for this backup's.
    forget_loaded_backup();
    loading_ = true;
    update_controls();

    // Handed on: the load keeps the pass phrase only until it has the backup's keys; the window
    // keeps none.
    auto* worker = new ConversationLoadWorker(selected_backup_->path, std::move(backup_password_));
    load_worker_ = worker;
    // Only the newest load speaks to the window. A superseded one may finish later than its
    // successor; its result is dropped, and with it the extractor it opened.
    auto is_current = [this, worker] { return load_worker_.data() == worker; };
    connect(worker, &ConversationLoadWorker::status, this, [this, is_current](const QString& text) {
        if (is_current()) widgets_.status_label->setText(text);
    });
    // A refused pass phrase is asked again in place while the load waits; a superseded load is
    // told to give up.
    connect(worker, &ConversationLoadWorker::password_refused, this, [this, worker, is_current] {
        worker->answer_password(is_current() ? ask_password(lexora::PASSWORD_RETRY_PROMPT) : std::nullopt);
    });
    connect(worker, &ConversationLoadWorker::finished, this,
            [this, is_current, path = selected_backup_->path](const std::shared_ptr<ConversationLoadResult>& result) {
                if (is_current() && result)
                    on_conversations_loaded(*result);
                else
                    lexora::get_logger().debug("Dropped the conversations of a superseded load of " +
                                               lexora::os::path_to_utf8(path));
            });
    connect(worker, &ConversationLoadWorker::error, this, [this, is_current](const QString& message) {
        if (is_current())
            on_load_error(message);
        else
            lexora::get_logger().warning("Superseded load failed: " + message.toStdString());
    });
    keep_until_finished(worker);
    worker->start();
}

void ExtractorGUI::on_conversations_loaded(const ConversationLoadResult& result) {
    loading_ = false;
    widgets_.progress_bar->setRange(0, 100);
    widgets_.progress_bar->setValue(0);
    contacts_ = result.contacts;
    contact_avatars_.clear();
    for (const auto& [phone, image] : result.contact_avatars)
        if (std::optional<QIcon> icon = ui::avatar_icon_from_image(image)) contact_avatars_.emplace(phone, *icon);
    // The extractor this replaces closes as soon as no package build holds it any more.
    extractor_ = result.extractor;
    conversations_ = result.conversations;
    refresh_conversation_tree();
    update_controls();
    widgets_.status_label->setText(QString("Loaded %1 conversations").arg(conversations_.size()));
}

void ExtractorGUI::on_load_error(const QString& error_msg) {
    loading_ = false;
    widgets_.progress_bar->setRange(0, 100);
    widgets_.progress_bar->setValue(0);
    const QString text = QString("Failed to load conversations: %1").arg(error_msg);
    lexora::get_logger().error(text.toStdString());
    forget_loaded_backup();
    update_controls();
    retry_on_activation_ = true;
    show_message(QMessageBox::Critical, "Error", text);
    widgets_.status_label->setText("Error loading backup");
}

std::optional<QIcon> ExtractorGUI::conversation_avatar(const lexora::ConversationInfo& conv) const {
    if (contact_avatars_.empty()) return std::nullopt;
    if (conv.chat_identifier.empty() || conv.chat_identifier.rfind("chat", 0) == 0) {
        // One member's photo would make a group look like a chat with that person alone.
        std::vector<std::string> members;
        for (const std::string& participant : conv.participants)
            members.push_back(lexora::name_or_address(participant, contacts_));
        return ui::avatar_icon_from_image(ui::render_initials_image(group_initials(members), QColor(ui::PRIMARY)));
    }
    if (const QIcon* avatar = lexora::find_contact(contact_avatars_, conv.chat_identifier)) return *avatar;
    return std::nullopt;
}

void ExtractorGUI::refresh_conversation_tree() {
    ui::CheckableTreeView* tree = widgets_.conv_tree;
    tree->clear_rows();
    tree->setColumnWidth(0, contact_avatars_.empty() ? CHECK_COLUMN_WIDTH : CHECK_AND_AVATAR_COLUMN_WIDTH);
    for (const lexora::ConversationInfo& conv : conversations_) {
        const QString title = QString::fromStdString(lexora::conversation_list_title(conv, contacts_));
        // The filter finds a conversation by its title, its identifier and every participant,
        // by address and by name.
        QStringList search = {title, QString::fromStdString(conv.chat_identifier)};
        for (const std::string& participant : conv.participants)
            search << QString::fromStdString(participant)
                   << QString::fromStdString(lexora::name_or_address(participant, contacts_));
        // Dates sort by the last message (the list's own order), undated ones as the oldest.
        const auto& last = conv.date_range.second;
        const QVariant date_key(last ? last->to_unix_seconds() : -std::numeric_limits<double>::infinity());
        tree->add_row(QVariant::fromValue<qint64>(conv.chat_id),
                      {QString(), title, QString::number(conv.message_count), QString::number(conv.attachment_count),
                       QString::fromStdString(lexora::conversation_date_range_text(conv))},
                      false, search.join(' '), true, conversation_avatar(conv),
                      {QVariant(), title.toLower(), QVariant::fromValue<qint64>(conv.message_count),
                       QVariant::fromValue<qint64>(conv.attachment_count), date_key});
    }
    tree->sort_again();
    tree->filter_rows(widgets_.filter_edit->text());
    update_selection_summary();
}

void ExtractorGUI::update_selection_summary() {
    std::set<std::int64_t> checked;
    const QList<QVariant> ids = widgets_.conv_tree->get_checked_ids();
    for (const QVariant& id : ids) checked.insert(id.toLongLong());
    std::int64_t messages = 0;
    std::int64_t attachments = 0;
    for (const lexora::ConversationInfo& conv : conversations_) {
        if (!checked.contains(conv.chat_id)) continue;
        messages += conv.message_count;
        attachments += conv.attachment_count;
    }
    QString summary = selection_summary_text(ids.size(), messages, attachments);
    // Ticked rows that the filter hides are still packaged; the summary says so.
    if (const int hidden = widgets_.conv_tree->hidden_checked_count(); hidden > 0)
        summary += QString(" (%1 hidden by the filter, still included)").arg(hidden);
    widgets_.selection_label->setText(summary);
}

void ExtractorGUI::apply_filter() {
    widgets_.conv_tree->filter_rows(widgets_.filter_edit->text());
    if (extractor_) update_selection_summary();
    update_controls();
}

// ---- Step 3: the package ----

void ExtractorGUI::create_package() {
    const QList<QVariant> checked = widgets_.conv_tree->get_checked_ids();
    const QString client_name = widgets_.client_name_edit->text().trimmed();
    // As typed: blanks around a folder make it name another folder, which the check then refuses.
    const QString output_dir = widgets_.output_dir_edit->text();
    if (!extractor_) {
        show_message(QMessageBox::Warning, "No Backup", "Please select a backup first.");
        return;
    }
    if (checked.isEmpty()) {
        show_message(QMessageBox::Warning, "No Conversations", "Please select at least one conversation.");
        return;
    }
    if (client_name.isEmpty()) {
        show_message(QMessageBox::Warning, "Client Name Required", "Please enter a client name.");
        return;
    }
    if (output_dir.isEmpty() || !QFileInfo::exists(output_dir)) {
        show_message(QMessageBox::Warning, "Invalid Output", "Please select a valid output directory.");
        return;
    }
    const std::filesystem::path existing = lexora::package_path_for(to_path(output_dir), client_name.toStdString());
    std::error_code exists_ec;
    const bool replace_existing = std::filesystem::exists(std::filesystem::symlink_status(existing, exists_ec));
    if (replace_existing && !confirm_replacing(existing)) return;

    building_ = true;
    update_controls();
    widgets_.status_label->setText("Creating package...");
    widgets_.progress_bar->setRange(0, 100);
    widgets_.progress_bar->setValue(0);

    std::vector<std::int64_t> selected_ids;
    for (const QVariant& id : checked) selected_ids.push_back(id.toLongLong());
    auto* worker = new PackageCreateWorker(extractor_, std::move(selected_ids), output_dir, client_name,
                                           environment_.package_member_reader_wrapper);
    worker->set_replace_existing(replace_existing);
    create_worker_ = worker;
    connect(worker, &PackageCreateWorker::progress, this, &ExtractorGUI::on_create_progress);
    connect(worker, &PackageCreateWorker::bytes, this, &ExtractorGUI::on_create_bytes);
    create_rate_ = {};
    connect(worker, &PackageCreateWorker::finished, this, &ExtractorGUI::on_create_finished);
    connect(worker, &PackageCreateWorker::error, this, &ExtractorGUI::on_create_error);
    connect(worker, &PackageCreateWorker::cancelled, this, &ExtractorGUI::on_create_cancelled);
    keep_until_finished(worker);
    worker->start();
}

// Asked before anything starts; the answer reaches the build, which replaces only what was agreed
// to (a package of that name made meanwhile by another build is never replaced unasked).
bool ExtractorGUI::confirm_replacing(const std::filesystem::path& package) {
    QMessageBox box(QMessageBox::Question, "Replace Package",
                    QString("A package named %1 already exists in %2. Replace it?")
                        .arg(to_qstring(package.filename()), native_path_text(package.parent_path())),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    environment_.run_message_box(box);
    return box.standardButton(box.clickedButton()) == QMessageBox::Yes;
}

// A build killed with the window (or a crash) leaves its unfinished archive in the folder it
// wrote to, possibly with decrypted data in it; it goes at the next start.
void ExtractorGUI::remove_abandoned_packages_in_save_to() {
    const QString folder = widgets_.output_dir_edit->text();
    if (!folder.isEmpty()) lexora::remove_abandoned_packages(to_path(folder));
}

// Closing during a build asks first (keeping the build is the default). Stopping cancels the
// build and closes the window once it has unwound, so its unfinished archive and working folder
// are gone before the application ends (it ends without teardown); the window stays responsive
// meanwhile, however long the piece being read takes.
void ExtractorGUI::closeEvent(QCloseEvent* event) {
    if (building_) {
        event->ignore();
        if (close_after_build_) return;
        QMessageBox box(QMessageBox::Warning, "Package in Progress",
                        "A package is being created. Stop creating it and close the window?",
                        QMessageBox::Yes | QMessageBox::No, this);
        box.button(QMessageBox::Yes)->setText("Stop and Close");
        box.button(QMessageBox::No)->setText("Keep Building");
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        environment_.run_message_box(box);
        if (box.standardButton(box.clickedButton()) != QMessageBox::Yes) return;
        // The build may have ended while the question was open.
        if (!building_) {
            event->accept();
            QMainWindow::closeEvent(event);
            return;
        }
        close_after_build_ = true;
        cancel_package();
        return;
    }
    if (environment_.settings) environment_.settings->setValue(WINDOW_SIZE_KEY, size());
    QMainWindow::closeEvent(event);
}

void ExtractorGUI::cancel_package() {
    if (!building_ || !create_worker_) return;
    create_worker_->cancel();
    widgets_.cancel_btn->setEnabled(false);
    widgets_.status_label->setText("Cancelling...");
}

void ExtractorGUI::on_create_cancelled() {
    widgets_.transfer_label->clear();
    building_ = false;
    update_controls();
    widgets_.progress_bar->setValue(0);
    lexora::get_logger().info("Package creation cancelled");
    widgets_.status_label->setText("Package creation cancelled");
    close_if_asked_to();
}

// After a build that the user stopped to close the window: close now, without the build's dialogs.
bool ExtractorGUI::close_if_asked_to() {
    if (!close_after_build_) return false;
    close_after_build_ = false;
    close();
    return true;
}

void ExtractorGUI::on_create_progress(int value, const QString& message) {
    widgets_.progress_bar->setValue(value);
    widgets_.status_label->setText(message);
}

void ExtractorGUI::on_create_bytes(quint64 done, quint64 total) {
    widgets_.transfer_label->setText(QString::fromStdString(create_rate_.describe(done, total)));
}

void ExtractorGUI::on_create_finished(const QString& package_path) {
    widgets_.transfer_label->clear();
    building_ = false;
    update_controls();
    widgets_.progress_bar->setValue(100);

    const std::filesystem::path package = to_path(package_path);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(package, ec);
    const QString file_name = to_qstring(package.filename());
    const std::filesystem::path folder = package.parent_path();
    widgets_.status_label->setText(QString("Package created: %1").arg(file_name));
    remember_output_folder(native_path_text(folder));
    // Finished before the stop took effect: the package is whole, and the window was asked to go.
    if (close_if_asked_to()) return;

    QMessageBox box(QMessageBox::Information, "Package Created",
                    package_created_text(file_name, ec ? 0 : size, native_path_text(folder)),
                    QMessageBox::Yes | QMessageBox::No, this);
    environment_.run_message_box(box);
    if (box.standardButton(box.clickedButton()) == QMessageBox::Yes) open_folder(folder);
}

void ExtractorGUI::on_create_error(const QString& error_msg) {
    widgets_.transfer_label->clear();
    building_ = false;
    update_controls();
    widgets_.progress_bar->setValue(0);
    const QString text = QString("Failed to create package: %1").arg(error_msg);
    lexora::get_logger().error(text.toStdString());
    widgets_.status_label->setText("Error creating package");
    if (close_if_asked_to()) return;
    show_message(QMessageBox::Critical, "Error", text);
    widgets_.status_label->setText("Error creating package");
}

void ExtractorGUI::open_folder(const std::filesystem::path& folder) {
    const lexora::PlatformFacts& platform = environment_.platform;
    const std::string program = platform.is_windows() ? "explorer" : platform.is_macos() ? "open" : "xdg-open";
    // Explorer takes a path with forward slashes for something else: every opener gets the
    // platform's own form.
    QString folder_text = to_qstring(folder);
    if (platform.is_windows()) folder_text.replace('/', '\\');
    std::string failure;
    try {
        // The folder is one argument of a started program; no shell ever reads it.
        const int status = environment_.run_command(program, {folder_text.toStdString()});
        if (status < 0)
            failure = program + " could not be run";
        // Explorer answers 1 even when it has opened the folder; the other openers mean it.
        else if (status != 0 && !platform.is_windows())
            failure = program + " ended with status " + std::to_string(status);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) return;
    const std::string text = "Could not open folder: " + failure;
    lexora::get_logger().warning(text);
    widgets_.status_label->setText(QString::fromStdString(text));
}

void ExtractorGUI::open_url(const QUrl& url) {
    if (environment_.open_url(url)) return;
    const QString text = QString("Could not open %1 in the browser").arg(url.toString());
    lexora::get_logger().warning(text.toStdString());
    widgets_.status_label->setText(text);
}

// ---- Helpers ----

// Nothing of a backup may stay on screen, or be packaged, once another entry is chosen or it has
// gone: the extractor, the list and the names all go together.
void ExtractorGUI::forget_loaded_backup() {
    if (!extractor_ && conversations_.empty() && widgets_.conv_tree->row_count() == 0) return;
    extractor_.reset();
    conversations_.clear();
    contacts_.clear();
    contact_avatars_.clear();
    refresh_conversation_tree();
    widgets_.selection_label->setText("No conversations loaded");
    update_controls();
}

// The chosen backup has gone: its list goes, and a load of it still running is no longer heard.
void ExtractorGUI::drop_selection() {
    selected_backup_.reset();
    if (loading_) {
        load_worker_.clear();
        loading_ = false;
        widgets_.progress_bar->setRange(0, 100);
        widgets_.progress_bar->setValue(0);
    }
    forget_loaded_backup();
    update_controls();
}

// Which controls can be used follows from three facts: a load runs, a build runs, a list is loaded.
void ExtractorGUI::update_controls() {
    widgets_.conversation_group->setEnabled(!loading_);
    widgets_.output_group->setEnabled(!loading_);
    widgets_.create_btn->setEnabled(extractor_ && !loading_ && !building_);
    widgets_.cancel_btn->setVisible(building_);
    widgets_.cancel_btn->setEnabled(building_);
    QString placeholder = "Choose a backup above, or Browse... to a backup folder";
    if (loading_)
        placeholder = "Loading conversations...";
    else if (extractor_ && !conversations_.empty())
        placeholder = "No conversation matches the filter";
    else if (extractor_)
        placeholder = "This backup holds no conversations";
    widgets_.conv_tree->set_placeholder_text(placeholder);
}

void ExtractorGUI::show_message(int icon, const QString& title, const QString& text) {
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
    environment_.run_message_box(box);
}

void ExtractorGUI::keep_until_finished(QThread* worker) {
    std::erase_if(running_workers_, [](const QPointer<QThread>& w) { return w.isNull(); });
    running_workers_.emplace_back(worker);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
}

}  // namespace casebind::gui
