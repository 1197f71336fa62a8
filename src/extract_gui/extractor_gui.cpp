#include "extract_gui/extractor_gui.h"

#include <algorithm>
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
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "extract_gui/conversation_load_worker.h"
#include "extract_gui/package_create_worker.h"
#include "extract_gui/window_texts.h"
#include "lexora/backup/backup_list_text.h"
#include "lexora/backup/iphone_backup.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/phone_utils.h"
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
    resize(960, 900);
    setMinimumSize(800, 860);
    if (environment_.platform.is_windows()) set_window_icon("Casebind_Extractor.ico");

    create_menu_bar();
    create_widgets();
    setStyleSheet(ui::get_stylesheet());
    fit_columns_to_headers();

    QTimer::singleShot(START_DELAY_MS, this, &ExtractorGUI::initial_scan);
    QTimer::singleShot(START_DELAY_MS, this, &ExtractorGUI::check_for_updates_background);
}

ExtractorGUI::~ExtractorGUI() {
    for (const QPointer<QThread>& worker : running_workers_) {
        if (!worker) continue;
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
            [this] { environment_.open_url(QUrl(lexora::DOCS_URL)); });
    help->addSeparator();
    connect(help->addAction("Privacy Policy"), &QAction::triggered, this,
            [this] { environment_.open_url(QUrl(lexora::PRIVACY_URL)); });
    help->addSeparator();
    connect(help->addAction("About Casebind Extractor"), &QAction::triggered, this, &ExtractorGUI::show_about);
}

void ExtractorGUI::show_about() {
    QMessageBox::about(this, "About Casebind Extractor",
                       QString("Casebind Extractor\nVersion %1\n\n"
                               "Creates .casebind packages from iPhone backups\n\n"
                               "Copyright \u00A9 Casebind. All rights reserved.")
                           .arg(lexora::APPLICATION_VERSION));
}

void ExtractorGUI::create_widgets() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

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
    create_action_section(layout);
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
    auto* layout = new QVBoxLayout(group);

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
    connect(widgets_.select_all_btn, &QPushButton::clicked, this, [this] { widgets_.conv_tree->set_all_checked(true); });
    row->addWidget(widgets_.select_all_btn);
    widgets_.select_none_btn = new QPushButton("Select None");
    connect(widgets_.select_none_btn, &QPushButton::clicked, this,
            [this] { widgets_.conv_tree->set_all_checked(false); });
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
    const std::filesystem::path desktop = environment_.platform.home / "Desktop";
    std::error_code desktop_ec;
    const bool has_desktop = std::filesystem::is_directory(desktop, desktop_ec);
    widgets_.output_dir_edit = new QLineEdit(native_path_text(has_desktop ? desktop : environment_.platform.home));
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

    widgets_.status_label = new QLabel("Ready");
    widgets_.status_label->setObjectName("statusLabel");
    parent_layout->addWidget(widgets_.status_label);

    auto* row = new QHBoxLayout;
    row->addStretch();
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
    } catch (const lexora::FullDiskAccessError&) {
        show_full_disk_access_dialog();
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
        widgets_.backup_combo->clear();
        widgets_.backup_combo->addItem("No backups found");
        widgets_.backup_info_label->setText("No iTunes/Finder backups found.");
        widgets_.status_label->setText("No backups found");
        return;
    }
    fill_backup_combo();
}

void ExtractorGUI::fill_backup_combo() {
    QComboBox* combo = widgets_.backup_combo;
    combo->blockSignals(true);
    combo->clear();
    for (const lexora::BackupInfo& backup : available_backups_)
        combo->addItem(QString::fromStdString(lexora::backup_list_label(backup)));
    combo->blockSignals(false);
    widgets_.backup_info_label->setText(QString("Found %1 backup(s)").arg(available_backups_.size()));
    widgets_.status_label->setText("Ready - select a backup");
    // The index became 0 while the signals were blocked, so no change signal follows.
    combo->setCurrentIndex(0);
    on_backup_selected(0);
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
    if (!folder.isEmpty()) widgets_.output_dir_edit->setText(folder);
}

void ExtractorGUI::browse_backup() {
    const QString folder = environment_.choose_folder(this, "Select iPhone Backup Folder");
    if (folder.isEmpty()) return;
    try {
        lexora::BackupInfo info;
        {
            lexora::iPhoneBackup backup(to_path(folder));
            backup.load();
            if (!backup.has_messages_db()) {
                show_message(QMessageBox::Warning, "Invalid Backup", "No messages database found.");
                return;
            }
            info.path = to_path(folder);
            info.device_name = backup.device_name().value_or("Unknown Device");
            info.product_type = backup.product_type().value_or("");
            info.ios_version = backup.ios_version().value_or("");
            info.backup_date = backup.backup_date();
            info.is_encrypted = backup.is_encrypted();
            info.udid = backup.udid();
        }
        available_backups_.insert(available_backups_.begin(), std::move(info));
        fill_backup_combo();
    } catch (const std::exception& e) {
        show_message(QMessageBox::Critical, "Error", QString("Could not load backup: %1").arg(e.what()));
    }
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
    retry_on_activation_ = false;

    lexora::Passphrase pass_phrase;
    if (backup.is_encrypted) {
        QInputDialog dialog(this);
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setWindowTitle("Encrypted Backup");
        dialog.setLabelText(QString("Enter password for '%1':").arg(QString::fromStdString(backup.device_name)));
        dialog.setTextEchoMode(QLineEdit::Password);
        const bool accepted = environment_.run_input_dialog(dialog);
        const QString entered = dialog.textValue();
        if (!accepted || entered.isEmpty()) {
            widgets_.status_label->setText("Password required for encrypted backup");
            retry_on_activation_ = true;
            return;
        }
        pass_phrase = lexora::Passphrase(entered.toStdString());
    }
    backup_password_ = std::move(pass_phrase);
    selected_backup_ = backup;

    widgets_.backup_info_label->setText(
        backup_details_text(backup.product_type, backup.ios_version, backup.is_encrypted));
    if (std::optional<std::string> client = client_name_from_device_name(backup.device_name))
        widgets_.client_name_edit->setText(QString::fromStdString(*client));

    load_conversations();
}

void ExtractorGUI::load_conversations() {
    if (!selected_backup_) return;
    widgets_.progress_bar->setRange(0, 0);
    widgets_.status_label->setText("Loading conversations...");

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
    widgets_.status_label->setText(QString("Loaded %1 conversations").arg(conversations_.size()));
}

void ExtractorGUI::on_load_error(const QString& error_msg) {
    widgets_.progress_bar->setRange(0, 100);
    widgets_.progress_bar->setValue(0);
    const QString text = QString("Failed to load conversations: %1").arg(error_msg);
    lexora::get_logger().error(text.toStdString());
    // Nothing of the backup loaded before may stay under the failed one's name: its list would
    // be taken for this backup's, and a package built from it would carry the wrong messages.
    extractor_.reset();
    conversations_.clear();
    contacts_.clear();
    contact_avatars_.clear();
    refresh_conversation_tree();
    widgets_.selection_label->setText("No conversations loaded");
    retry_on_activation_ = true;
    show_message(QMessageBox::Critical, "Error", text);
    widgets_.status_label->setText("Error loading backup");
}

std::optional<QIcon> ExtractorGUI::conversation_avatar(const lexora::ConversationInfo& conv) const {
    if (contact_avatars_.empty()) return std::nullopt;
    std::vector<std::string> candidates;
    if (!conv.chat_identifier.empty() && conv.chat_identifier.rfind("chat", 0) != 0)
        candidates.push_back(conv.chat_identifier);
    else
        candidates = conv.participants;
    for (const std::string& candidate : candidates) {
        auto found = contact_avatars_.find(lexora::normalize_phone(candidate));
        if (found != contact_avatars_.end()) return found->second;
    }
    return std::nullopt;
}

void ExtractorGUI::refresh_conversation_tree() {
    ui::CheckableTreeView* tree = widgets_.conv_tree;
    tree->clear_rows();
    tree->setColumnWidth(0, contact_avatars_.empty() ? CHECK_COLUMN_WIDTH : CHECK_AND_AVATAR_COLUMN_WIDTH);
    for (const lexora::ConversationInfo& conv : conversations_) {
        tree->add_row(QVariant::fromValue<qint64>(conv.chat_id),
                      {QString(), QString::fromStdString(lexora::conversation_list_title(conv, contacts_)),
                       QString::number(conv.message_count), QString::number(conv.attachment_count),
                       QString::fromStdString(lexora::conversation_date_range_text(conv))},
                      false, std::nullopt, true, conversation_avatar(conv));
    }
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
    widgets_.selection_label->setText(selection_summary_text(ids.size(), messages, attachments));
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

    widgets_.create_btn->setEnabled(false);
    widgets_.status_label->setText("Creating package...");
    widgets_.progress_bar->setRange(0, 100);
    widgets_.progress_bar->setValue(0);

    std::vector<std::int64_t> selected_ids;
    for (const QVariant& id : checked) selected_ids.push_back(id.toLongLong());
    auto* worker = new PackageCreateWorker(extractor_, std::move(selected_ids), output_dir, client_name);
    worker->set_replace_existing(replace_existing);
    create_worker_ = worker;
    connect(worker, &PackageCreateWorker::progress, this, &ExtractorGUI::on_create_progress);
    connect(worker, &PackageCreateWorker::finished, this, &ExtractorGUI::on_create_finished);
    connect(worker, &PackageCreateWorker::error, this, &ExtractorGUI::on_create_error);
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

// A build still running when the window closes is cancelled and waited for, so its unfinished
// archive and working folder are gone before the application ends (it ends without teardown).
void ExtractorGUI::closeEvent(QCloseEvent* event) {
    if (create_worker_ && create_worker_->isRunning()) {
        disconnect(create_worker_, nullptr, this, nullptr);
        create_worker_->cancel();
        create_worker_->wait();
    }
    QMainWindow::closeEvent(event);
}

void ExtractorGUI::on_create_progress(int value, const QString& message) {
    widgets_.progress_bar->setValue(value);
    widgets_.status_label->setText(message);
}

void ExtractorGUI::on_create_finished(const QString& package_path) {
    widgets_.create_btn->setEnabled(true);
    widgets_.progress_bar->setValue(100);

    const std::filesystem::path package = to_path(package_path);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(package, ec);
    const QString file_name = to_qstring(package.filename());
    const std::filesystem::path folder = package.parent_path();
    widgets_.status_label->setText(QString("Package created: %1").arg(file_name));

    QMessageBox box(QMessageBox::Question, "Package Created",
                    package_created_text(file_name, ec ? 0 : size, native_path_text(folder)),
                    QMessageBox::Yes | QMessageBox::No, this);
    environment_.run_message_box(box);
    if (box.standardButton(box.clickedButton()) == QMessageBox::Yes) open_folder(folder);
}

void ExtractorGUI::on_create_error(const QString& error_msg) {
    widgets_.create_btn->setEnabled(true);
    widgets_.progress_bar->setValue(0);
    const QString text = QString("Failed to create package: %1").arg(error_msg);
    lexora::get_logger().error(text.toStdString());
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
    try {
        // The folder is one argument of a started program; no shell ever reads it.
        if (environment_.run_command(program, {folder_text.toStdString()}) < 0)
            lexora::get_logger().warning("Could not open folder: " + program + " could not be run");
    } catch (const std::exception& e) {
        lexora::get_logger().warning(std::string("Could not open folder: ") + e.what());
    }
}

// ---- Helpers ----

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
