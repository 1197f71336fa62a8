// A small window that shows the interface kit as the product's windows use it, for looking at the
// theme, the conversation list with avatars and the contact table on a real display (Xvfb).
// Closes itself after the number of milliseconds given as its first argument (default 4000).

#include <QApplication>
#include <QBuffer>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMainWindow>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

// A photo-like picture: a diagonal gradient with a large initial, encoded as JPEG.
QByteArray fake_photo(QColor from, QColor to, QChar initial, int width, int height) {
    // A new QImage holds uninitialised pixels; the gradient fill below covers the whole rectangle,
    // so none of them reach the JPEG.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    // The gradient runs from the top left to the bottom right corner, so its angle follows the
    // picture's proportions.
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    // The initial scales with the height: 100 px in a 200 x 200 picture, 75 px in a 300 x 150 one.
    font.setPixelSize(height / 2);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(image.rect(), Qt::AlignCenter, QString(initial));
    // Painting is finished before the image is read for encoding.
    painter.end();
    QByteArray bytes;
    // The buffer writes straight into `bytes`, so the encoded picture is there once save()
    // returns.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Fusion draws with the application palette, where a native style may follow the desktop's own
    // colours, so the palette set next takes effect.
    QApplication::setStyle("Fusion");
    casebind::ui::apply_light_palette(app);
    // Text that is not a number converts to 0, which closes the window as soon as the event loop
    // runs.
    const int close_after_ms = argc > 1 ? QString(argv[1]).toInt() : 4000;

    // Declared after `app` so that it is destroyed first, since widgets must not outlive the
    // application object. The widgets created with new below have parents and are deleted along
    // with the window.
    QMainWindow window;
    window.setWindowTitle("Casebind Extractor");
    auto* central = new QWidget(&window);
    auto* layout = new QVBoxLayout(central);

    auto* title = new QLabel("Casebind Extractor", central);
    // A widget's own style sheet takes precedence over one inherited from the window, so this
    // colour and size hold against the general QWidget rule.
    title->setStyleSheet(QString("color: %1; font-size: 20px; font-weight: bold;").arg(casebind::ui::PRIMARY));
    layout->addWidget(title);

    auto* list_box = new QGroupBox("2. Select Conversations", central);
    auto* list_layout = new QVBoxLayout(list_box);
    // Created without a parent; addLayout() below hands it to the group box's layout.
    auto* search_row = new QHBoxLayout;
    auto* search = new QLineEdit(list_box);
    search->setPlaceholderText("Search conversations...");
    search_row->addWidget(search);
    search_row->addWidget(new QPushButton("Select All", list_box));
    search_row->addWidget(new QPushButton("Select None", list_box));
    list_layout->addLayout(search_row);

    auto* list = new casebind::ui::CheckableTreeView(
        {{"", 70, Qt::AlignCenter},
         {"Contact", 220, Qt::AlignLeft | Qt::AlignVCenter},
         {"Messages", 90, Qt::AlignCenter},
         {"Attachments", 110, Qt::AlignCenter},
         {"Date Range", 0, Qt::AlignLeft | Qt::AlignVCenter}},
        list_box);
    // Sample data for one conversation. `from`, `to` and `wide` are read only when `photo` is
    // true, so rows without a picture leave the colours empty.
    struct Row {
        const char* name;
        int messages;
        int attachments;
        const char* dates;
        bool has_name;
        QColor from, to;
        bool photo;
        bool wide;
    };
    // Between them the rows cover a square picture, a wide one, a number without a name, two names
    // in one conversation and a named contact without a picture.
    const Row rows[] = {
        {"Alice Smith", 1245, 87, "Mar 12, 2019 - Jan 03, 2024", true, QColor("#43A047"), QColor("#1B5E20"), true, false},
        {"Bob Jones", 312, 4, "Jun 01, 2021 - Dec 24, 2023", true, QColor("#1E88E5"), QColor("#0D47A1"), true, true},
        {"(555) 010-0199", 9, 0, "Feb 02, 2023 - Feb 03, 2023", false, {}, {}, false, false},
        {"Carol White, Dan Brown", 2048, 311, "Jan 15, 2018 - Jan 20, 2024", true, QColor("#FB8C00"), QColor("#BF360C"),
         true, false},
        {"Eve Adams", 57, 12, "Aug 08, 2022 - Sep 30, 2022", true, {}, {}, false, false},
    };
    int id = 1;
    for (const Row& row : rows) {
        std::optional<QIcon> icon;
        // Without a photo the icon stays unset, which is how a row without an avatar is added. A
        // wide picture is 300 x 150 instead of 200 x 200, so the circular avatar is also made from
        // one that is not square.
        if (row.photo)
            icon = casebind::ui::make_circular_avatar(
                fake_photo(row.from, row.to, QChar(row.name[0]), row.wide ? 300 : 200, row.wide ? 150 : 200));
        // The flag after the values is true for odd ids, so with ids 1 to 5 it is set for the
        // first, third and fifth rows.
        list->add_row(id, {QString(), row.name, row.messages, row.attachments, row.dates}, id % 2 == 1, std::nullopt,
                      row.has_name, icon);
        ++id;
    }
    list_layout->addWidget(list);
    auto* summary = new QLabel(list_box);
    summary->setStyleSheet(QString("color: %1;").arg(casebind::ui::TEXT_SECONDARY));
    // Read after the rows are added, because the text is a snapshot and nothing here updates it
    // later. The total comes first in the pair but second in the sentence.
    const auto [total, checked] = list->get_summary();
    summary->setText(QString("%1 of %2 conversations selected").arg(checked).arg(total));
    list_layout->addWidget(summary);
    // Stretch 3 here against 2 for the contacts box shares out spare height in that proportion;
    // the title, progress bar and buttons have no stretch.
    layout->addWidget(list_box, 3);

    auto* contacts_box = new QGroupBox("Contact Names", central);
    auto* contacts_layout = new QVBoxLayout(contacts_box);
    auto* table = new casebind::ui::ContactEditTable(contacts_box);
    table->set_contacts({
        {"5550100", "(555) 010-0100", QString("Me"), true, std::nullopt},
        {"5550142", "(555) 010-0142", QString("Alice Smith"), false,
         casebind::ui::make_circular_avatar(fake_photo(QColor("#43A047"), QColor("#1B5E20"), 'A', 200, 200))},
        {"5550199", "(555) 010-0199", std::nullopt, false, std::nullopt},
    });
    contacts_layout->addWidget(table);
    auto* link = new casebind::ui::ClickableLabel("Privacy Policy", QString("https://casebind.example/docs/privacy"),
                                                  contacts_box);
    contacts_layout->addWidget(link);
    layout->addWidget(contacts_box, 2);

    auto* progress = new QProgressBar(central);
    progress->setValue(40);
    layout->addWidget(progress);
    auto* button_row = new QHBoxLayout;
    // Equal stretches before and after the buttons keep the pair centred.
    button_row->addStretch();
    auto* create = new QPushButton("Create Package", central);
    // The object name is what the QPushButton#exportButton rules match; without it this would look
    // like an ordinary button.
    create->setObjectName("exportButton");
    button_row->addWidget(create);
    // The same text and object name, but disabled, puts the rule for the disabled state beside the
    // normal one.
    auto* disabled = new QPushButton("Create Package", central);
    disabled->setObjectName("exportButton");
    disabled->setEnabled(false);
    button_row->addWidget(disabled);
    button_row->addStretch();
    layout->addLayout(button_row);
    auto* status = new QLabel("Ready", central);
    status->setObjectName("statusLabel");
    layout->addWidget(status);

    window.setCentralWidget(central);
    // Set on the window, the sheet reaches all the widgets inside it, so none of them needs it
    // separately.
    window.setStyleSheet(casebind::ui::get_stylesheet());
    window.resize(900, 800);
    window.move(0, 0);
    window.show();
    // The timer can fire only once exec() runs the event loop, so the window is shown even for a
    // very short time.
    QTimer::singleShot(close_after_ms, &app, &QApplication::quit);
    return app.exec();
}
