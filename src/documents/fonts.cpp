#include "documents/fonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "lexora/core/app_logger.h"

namespace casebind::documents {

// False means not found or not looked for yet. There is no lock around these globals, so
// registration should not run on several threads at once.
bool ROBOTO_FONT_REGISTERED = false;
bool IOS_FONT_REGISTERED = false;
bool EMOJI_FONT_REGISTERED = false;
std::string IOS_FONT_NAME = "sans-serif";

namespace {

QStringList& chosen_folders() {
    static QStringList folders;
    return folders;
}

// Chosen folders replace the default ones and are not added to them; an empty choice brings the
// defaults back.
QStringList font_folders() { return chosen_folders().isEmpty() ? default_font_folders() : chosen_folders(); }

// Where the Debian packages put their files.
const QStringList kDebianFolders = {"/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF",
                                    "/usr/share/fonts/truetype/roboto/hinted", "/usr/share/fonts/truetype/roboto",
                                    "/usr/share/fonts/truetype/noto", "/usr/share/fonts/opentype/noto"};

// Adds the font files named `files` from the first folder that holds the first of them; true
// when the family `family` is then known to the font database.
bool add_font_files(const QStringList& files, const QString& family) {
    for (const QString& folder : font_folders()) {
        // The first name alone decides whether a folder is considered: one with Roboto-Bold.ttf
        // but no Roboto-Regular.ttf is passed over.
        if (!QFileInfo::exists(QDir(folder).filePath(files.front()))) continue;
        bool added = false;
        for (const QString& file : files) {
            const QString path = QDir(folder).filePath(file);
            // The other files are optional, so a folder without the italic still serves.
            if (!QFileInfo::exists(path)) continue;
            const int id = QFontDatabase::addApplicationFont(path);
            // A file that loads under another family name does not count, and the search then goes
            // on to the next folder.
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

// Every Noto Sans family of the folders, regular and bold; a file name met in two folders is
// added from the first. "Noto Sans" itself leads, then the rest in file-name order.
QStringList register_noto_families() {
    QStringList families;
    std::set<QString> seen;
    const QStringList patterns = {"NotoSans*-Regular.ttf", "NotoSans*-Bold.ttf", "NotoSans*-Regular.otf",
                                  "NotoSans*-Bold.otf",    "NotoSans*-Regular.ttc", "NotoSans*-Bold.ttc"};
    for (const QString& folder : font_folders()) {
        const QDir dir(folder);
        for (const QString& file : dir.entryList(patterns, QDir::Files, QDir::Name)) {
            // The name is marked as seen before loading, so a file that fails to load is not tried
            // again from a later folder.
            if (!seen.insert(file).second) continue;
            const int id = QFontDatabase::addApplicationFont(dir.filePath(file));
            if (id < 0) continue;
            for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
                // The regular and bold files of one family report the same name, which is listed
                // once.
                if (!families.contains(family)) families.push_back(family);
            }
        }
    }
    // "> 0" leaves out both -1, when the family was not found, and 0, when it leads already.
    if (const qsizetype at = families.indexOf("Noto Sans"); at > 0) families.move(at, 0);
    return families;
}

// Characters that show no shape of their own or only modify another, so a font without them is not
// reported: spaces, controls, non-spacing marks, the two ranges of variation selectors and the
// object replacement character U+FFFC.
bool never_missing(char32_t c) {
    const QChar::Category category = QChar::category(c);
    return QChar::isSpace(c) || category == QChar::Other_Control || category == QChar::Other_Format ||
           category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || c == 0xFFFC;
}

}  // namespace

// The program's own folder is searched before the Debian ones. Its path needs the application
// object, so without one it is left out.
QStringList default_font_folders() {
    QStringList folders;
    if (QCoreApplication::instance()) folders.push_back(QDir(QCoreApplication::applicationDirPath()).filePath("fonts"));
    return folders + kDebianFolders;
}

void set_font_folders(const QStringList& folders) { chosen_folders() = folders; }

// The search runs once, at the first call, and its result is kept even when empty; the warning
// therefore appears once, and folders set afterwards change nothing here.
const QStringList& script_font_families() {
    static const QStringList families = [] {
        QStringList found = register_noto_families();
        if (found.isEmpty()) {
            lexora::get_logger().warning(std::string("The Noto fonts of the world's scripts were not found; install the "
                                                     "Debian packages ") +
                                         SCRIPT_FONTS_PACKAGES + ". The documents use the system's fonts instead.");
        }
        return found;
    }();
    return families;
}

void use_script_fallback(QFont& font, const QString& family) {
    // One list per family, shared by every font that uses it: a document makes a font for each
    // of its blocks, and a list of its own for each would cost more than the block's text.
    static std::mutex mutex;
    static std::map<QString, QStringList> lists;
    std::lock_guard lock(mutex);
    auto it = lists.find(family);
    if (it == lists.end()) {
        QStringList families{family};
        for (const QString& script : script_font_families()) {
            if (script != family) families.push_back(script);
        }
        it = lists.emplace(family, std::move(families)).first;
    }
    font.setFamilies(it->second);
}

namespace {

// Scripts whose glyphs stand for their characters one by one, unshaped; Han too when asked.
bool plain_script(char32_t c, bool han_is_plain) {
    // Common covers digits, punctuation and spaces, which occur beside every script. Scripts not
    // listed, such as Arabic and Devanagari, join or reorder their letters and so count as not
    // plain.
    switch (QChar::script(c)) {
        case QChar::Script_Common:
        case QChar::Script_Inherited:
        case QChar::Script_Latin:
        case QChar::Script_Greek:
        case QChar::Script_Cyrillic:
        case QChar::Script_Armenian:
        case QChar::Script_Georgian:
        case QChar::Script_Hiragana:
        case QChar::Script_Katakana:
        case QChar::Script_Hangul:
            return true;
        case QChar::Script_Han:
        case QChar::Script_Bopomofo:
            return han_is_plain;
        default:
            return false;
    }
}

// Empty text counts as plain, since all_of holds for an empty range.
bool all_plain(const QString& text, bool han_is_plain) {
    const QList<uint> points = text.toUcs4();
    return std::all_of(points.begin(), points.end(), [&](uint c) { return plain_script(c, han_is_plain); });
}

}  // namespace

// One character that needs shaping switches it on for the whole text: a Latin sentence with an
// Arabic word in it is shaped throughout. Han counts as plain here.
void choose_shaping(QFont& font, const QString& text) {
    font.setStyleStrategy(all_plain(text, true) ? QFont::PreferNoShaping : QFont::PreferDefault);
}

// Stricter than choose_shaping about Han: Chinese text is drawn unshaped, yet the answer here is
// true.
bool text_layer_needs_help(const QString& text) { return !all_plain(text, false); }

std::vector<char32_t> missing_glyphs(const QFont& font, const QString& text) {
    // A character's answer is the same in every text: the font engines are asked once per font.
    static std::mutex mutex;
    // Shared by all callers and kept until the process ends; the lock is held for the whole call
    // because the reference into it is used throughout.
    static std::map<QString, std::map<char32_t, bool>> known;
    std::lock_guard lock(mutex);
    // The fallback list is part of the key, since two fonts alike in all else can draw different
    // characters through different fallbacks.
    std::map<char32_t, bool>& drawable = known[font.key() + font.families().join(',')];
    const QFontMetricsF metrics(font);
    std::vector<char32_t> missing;
    for (const uint c : text.toUcs4()) {
        if (never_missing(c)) continue;
        auto it = drawable.find(c);
        if (it == drawable.end()) it = drawable.emplace(c, metrics.inFontUcs4(c)).first;
        // Each missing character is listed once, in the order of first appearance.
        if (!it->second && std::find(missing.begin(), missing.end(), c) == missing.end()) missing.push_back(c);
    }
    return missing;
}

// Pads to four digits and grows beyond them: 0x41 gives U+0041, 0x1F600 gives U+1F600. Even eight
// digits need only 11 bytes with the prefix and the ending zero.
std::string code_point_text(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// Success is remembered, failure is not: a later call searches again, perhaps in other folders,
// and warns again if it finds nothing.
bool register_roboto_font() {
    if (ROBOTO_FONT_REGISTERED) return true;
    ROBOTO_FONT_REGISTERED = add_font_files(
        {"Roboto-Regular.ttf", "Roboto-Bold.ttf", "Roboto-Medium.ttf", "Roboto-Italic.ttf"}, ROBOTO_FAMILY);
    if (!ROBOTO_FONT_REGISTERED) warn_missing("The Roboto font", ROBOTO_PACKAGE, "the font " + fallback_family());
    return ROBOTO_FONT_REGISTERED;
}

bool register_ios_font() {
    if (IOS_FONT_REGISTERED) return true;
    // The system fonts of the platforms whose messages look like this; Linux has none of its own
    // that fits, so there the iOS style writes in Roboto as well.
    const QStringList families = QFontDatabase::families();
    // Listed by preference; the first family the system knows is taken, and no file is loaded for
    // it.
    for (const char* family : {"SF Pro Text", ".AppleSystemUIFont", "Helvetica Neue", "Segoe UI"}) {
        if (families.contains(family)) {
            IOS_FONT_NAME = family;
            IOS_FONT_REGISTERED = true;
            return true;
        }
    }
    // Roboto counts as success too, so the flag does not tell which family was chosen;
    // IOS_FONT_NAME does. On failure the name is still set to a family the system can draw with.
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
    EMOJI_FONT_REGISTERED = add_font_files({"NotoColorEmoji.ttf"}, EMOJI_FAMILY);
    if (!EMOJI_FONT_REGISTERED) warn_missing("The Noto Color Emoji font", EMOJI_PACKAGE, "plain text for emoji");
    return EMOJI_FONT_REGISTERED;
}

QString text_font_family() { return ROBOTO_FONT_REGISTERED ? QString(ROBOTO_FAMILY) : fallback_family(); }

// An empty name is what makes an EmojiHandler leave emoji as text.
QString emoji_font_family() { return EMOJI_FONT_REGISTERED ? QString(EMOJI_FAMILY) : QString(); }

}  // namespace casebind::documents
