#include "documents/fonts.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QStringList>

#include "lexora/core/app_logger.h"

namespace casebind::documents {

bool ROBOTO_FONT_REGISTERED = false;
bool IOS_FONT_REGISTERED = false;
bool EMOJI_FONT_REGISTERED = false;
std::string IOS_FONT_NAME = "sans-serif";

namespace {

QString& search_folder() {
    static QString folder;
    return folder;
}

// The Debian packages put their files here.
const QStringList kRobotoFolders = {"/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF",
                                    "/usr/share/fonts/truetype/roboto/hinted", "/usr/share/fonts/truetype/roboto"};
const QStringList kEmojiFolders = {"/usr/share/fonts/truetype/noto"};

// Adds the font files named `files` from the first folder that holds the first of them; true
// when the family `family` is then known to the font database.
bool add_font_files(const QStringList& folders, const QStringList& files, const QString& family) {
    QStringList where = search_folder().isEmpty() ? folders : QStringList{search_folder()};
    for (const QString& folder : where) {
        if (!QFileInfo::exists(QDir(folder).filePath(files.front()))) continue;
        bool added = false;
        for (const QString& file : files) {
            const QString path = QDir(folder).filePath(file);
            if (!QFileInfo::exists(path)) continue;
            const int id = QFontDatabase::addApplicationFont(path);
            if (id >= 0 && QFontDatabase::applicationFontFamilies(id).contains(family)) added = true;
        }
        if (added) return true;
    }
    return false;
}

void warn_missing(const QString& what, const char* package, const QString& fallback) {
    lexora::get_logger().warning((what + " not found; install the Debian package " + package +
                                  ". The documents use " + fallback + " instead.")
                                     .toStdString());
}

QString fallback_family() { return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(); }

}  // namespace

void set_font_search_folder(const QString& folder) { search_folder() = folder; }

bool register_roboto_font() {
    if (ROBOTO_FONT_REGISTERED) return true;
    ROBOTO_FONT_REGISTERED = add_font_files(
        kRobotoFolders, {"Roboto-Regular.ttf", "Roboto-Bold.ttf", "Roboto-Medium.ttf", "Roboto-Italic.ttf"}, ROBOTO_FAMILY);
    if (!ROBOTO_FONT_REGISTERED) warn_missing("The Roboto font", ROBOTO_PACKAGE, "the font " + fallback_family());
    return ROBOTO_FONT_REGISTERED;
}

bool register_ios_font() {
    if (IOS_FONT_REGISTERED) return true;
    // The system fonts of the platforms whose messages look like this; Linux has none of its own
    // that fits, so there the iOS style writes in Roboto as well.
    const QStringList families = QFontDatabase::families();
    for (const char* family : {"SF Pro Text", ".AppleSystemUIFont", "Helvetica Neue", "Segoe UI"}) {
        if (families.contains(family)) {
            IOS_FONT_NAME = family;
            IOS_FONT_REGISTERED = true;
            return true;
        }
    }
    if (register_roboto_font()) {
        IOS_FONT_NAME = ROBOTO_FAMILY;
        IOS_FONT_REGISTERED = true;
    } else {
        IOS_FONT_NAME = fallback_family().toStdString();
    }
    return IOS_FONT_REGISTERED;
}

bool register_emoji_font() {
    if (EMOJI_FONT_REGISTERED) return true;
    EMOJI_FONT_REGISTERED = add_font_files(kEmojiFolders, {"NotoColorEmoji.ttf"}, EMOJI_FAMILY);
    if (!EMOJI_FONT_REGISTERED) warn_missing("The Noto Color Emoji font", EMOJI_PACKAGE, "plain text for emoji");
    return EMOJI_FONT_REGISTERED;
}

QString text_font_family() { return ROBOTO_FONT_REGISTERED ? QString(ROBOTO_FAMILY) : fallback_family(); }

QString emoji_font_family() { return EMOJI_FONT_REGISTERED ? QString(EMOJI_FAMILY) : QString(); }

}  // namespace casebind::documents
