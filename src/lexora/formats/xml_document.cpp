#include "lexora/formats/xml_document.h"
#include "lexora/formats/xml_wellformed.h"
#include "lexora/system/os.h"

#include <algorithm>
#include <new>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <QFile>

namespace lexora {

namespace {

using xml::CharacterCheck;
using xml::ChildSpan;
using xml::Malformed;
using xml::MarkupWalk;
using xml::Mend;
using xml::apply_mends;
using xml::check_characters;
using xml::unmended;

// Line and column (1-based, in bytes of the file) of a text's first byte.
struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

// The position of `offset` in `text`, where `from` stands at `base`. The text from there may
// have been mended by [first, last): a mend never spans a line break, so lines count alike in both
// forms and only columns need the original widths.
Position position_of(const char* text, std::size_t from, std::size_t offset, Position base, const Mend* first = nullptr,
                     const Mend* last = nullptr) {
    std::size_t line_start = from;
    bool new_line = false;
    for (std::size_t i = from; i < offset;) {
        const void* found = std::memchr(text + i, '\n', offset - i);
        if (!found) break;
        ++base.line;
        new_line = true;
        i = static_cast<std::size_t>(static_cast<const char*>(found) - text) + 1;
        line_start = i;
    }
    const std::size_t width = unmended(offset, first, last) - unmended(line_start, first, last);
    return {base.line, new_line ? width + 1 : base.column + width};
}

[[noreturn]] void fail(const std::string& name, const std::string& what, Position where) {
    throw XmlParseError("XML file '" + name + "' is not well-formed: " + what + " (line " + std::to_string(where.line) +
                            ", column " + std::to_string(where.column) + ")",
                        where.line, where.column);
}

// pugixml's failure in words; `open_root` names the element left open when the text ends early.
Malformed describe(const pugi::xml_parse_result& result, std::size_t size, const std::string& open_root) {
    const std::size_t offset = result.offset < 0 ? 0 : static_cast<std::size_t>(result.offset);
    std::string what = result.description();
    if (result.status == pugi::status_no_document_element) return {size, "no root element"};
    if (result.status == pugi::status_end_element_mismatch && offset + 1 >= size) {
        what = "unexpected end of file";
        if (!open_root.empty()) what += ": element <" + open_root + "> is not closed";
        return {size, what};
    }
    return {offset, what};
}

// A fault found by the parser, at an offset of the original text whose line and column are still
// to be counted there.
struct Unplaced {
    std::size_t offset;
    std::string what;
};

// The position of file offset `to`, counting from offset `from` at `base`, read from the file.
Position position_in_file(QFile& file, std::uint64_t from, Position base, std::uint64_t to) {
    std::vector<char> chunk(std::size_t{1} << 20);
    if (!file.seek(static_cast<qint64>(from))) return base;
    while (from < to) {
        const qint64 got = file.read(chunk.data(), static_cast<qint64>(std::min<std::uint64_t>(chunk.size(), to - from)));
        if (got <= 0) break;
        base = position_of(chunk.data(), 0, static_cast<std::size_t>(got), base);
        from += static_cast<std::uint64_t>(got);
    }
    return base;
}

void open_for_reading(QFile& file, const std::filesystem::path& path, const std::string& name,
                      QIODevice::OpenMode mode = QIODevice::ReadOnly) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw FileNotFoundError("No such file: '" + name + "'");
    if (std::filesystem::is_directory(status)) throw InputOutputError("Is a directory: '" + name + "'");
    file.setFileName(path);
    if (!file.open(mode))
        throw InputOutputError("Cannot open file: '" + name + "': " + file.errorString().toStdString());
}

}  // namespace

// The text being parsed, which must outlive the document: a private mapping of the file (pages
// are shared with the system's file cache until the parser writes to them, and writes never reach
// the file), or a copy in memory when the file cannot be mapped or the text is given.
struct XmlDocument::Storage {
    std::unique_ptr<QFile> file;
    std::unique_ptr<char[]> copy;
    std::string adopted;
    char* data = nullptr;
    std::size_t size = 0;

    void allocate(std::size_t bytes) {
        // Not value-initialised: zero-filling a large export first would cost a pass for nothing.
        copy.reset(new char[bytes + 1]);
        copy[bytes] = '\0';
        data = copy.get();
        size = bytes;
    }
};

XmlDocument::~XmlDocument() = default;

XmlDocument::XmlDocument(std::unique_ptr<Storage> storage, const std::string& name) : storage_(std::move(storage)) {
    char* data = storage_->data;
    const std::size_t size = storage_->size;
    if (const CharacterCheck check = check_characters(reinterpret_cast<const unsigned char*>(data), size, true); check.bad)
        fail(name, check.bad->what, position_of(data, 0, check.bad->offset, {}));
    MarkupWalk walk;
    walk.set_text(data, size, true);
    try {
        walk.walk(0);
    } catch (const Malformed& bad) {
        fail(name, bad.what, position_of(data, 0, bad.offset, {}));
    }

    const Mend* first = walk.mends().data();
    const Mend* last = first + walk.mends().size();
    const std::size_t mended = apply_mends(data, 0, size, first, last);
    const pugi::xml_parse_result result = document_.load_buffer_inplace(data, mended, pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        // The parser has rewritten the text it went through (references decoded, line ends and
        // white space in values changed), so the place is counted in the original.
        const Malformed bad = describe(result, mended, document_.document_element().name());
        throw Unplaced{unmended(std::min(bad.offset, mended), first, last), bad.what};
    }
}

XmlDocument XmlDocument::load_file(const std::filesystem::path& path) {
    const std::string name = os::path_to_utf8(path);
    auto storage = std::make_unique<Storage>();
    storage->file = std::make_unique<QFile>();
    QFile& file = *storage->file;
    open_for_reading(file, path, name);
    const qint64 size = file.size();
    if (size > 0) {
        if (uchar* mapped = file.map(0, size, QFileDevice::MapPrivateOption)) {
            storage->data = reinterpret_cast<char*>(mapped);
            storage->size = static_cast<std::size_t>(size);
        } else {
            storage->allocate(static_cast<std::size_t>(size));
            if (file.read(storage->data, size) != size)
                throw InputOutputError("Cannot read file: '" + name + "': " + file.errorString().toStdString());
        }
    } else {
        storage->allocate(0);
    }
    try {
        return XmlDocument(std::move(storage), name);
    } catch (const Unplaced& fault) {
        QFile original(path);
        if (!original.open(QIODevice::ReadOnly)) fail(name, fault.what, {});
        fail(name, fault.what, position_in_file(original, 0, {}, fault.offset));
    }
}

XmlDocument XmlDocument::adopt_text(std::string text, const std::string& name) {
    auto storage = std::make_unique<Storage>();
    storage->adopted = std::move(text);
    storage->data = storage->adopted.data();
    storage->size = storage->adopted.size();
    try {
        return XmlDocument(std::move(storage), name);
    } catch (const Unplaced& fault) {
        // The text has been rewritten in place by now, so no place in it can be given.
        fail(name, fault.what, {});
    }
}

std::string XmlDocument::take_value(XmlDocument&& document, const char* value) {
    const std::size_t length = std::strlen(value);
    std::string& text = document.storage_->adopted;
    const auto start = reinterpret_cast<std::uintptr_t>(text.data());
    const auto at = reinterpret_cast<std::uintptr_t>(value);
    const bool inside = !text.empty() && at >= start && at - start < text.size();
    // A short value is copied: taking over the document's memory for it would keep all of that
    // for a few bytes. A long one costs less taken, whatever else the document holds: copying it
    // would hold it twice for a moment.
    constexpr std::size_t LONG_VALUE = 64 * 1024;
    if (!inside || length < LONG_VALUE) return std::string(value, length);
    const std::size_t offset = at - start;
    std::string taken = std::move(text);
    std::memmove(taken.data(), taken.data() + offset, length);
    taken.resize(length);
    document.document_.reset();
    document.storage_.reset();
    return taken;
}

XmlDocument XmlDocument::load_text(std::string_view text, const std::string& name) {
    auto storage = std::make_unique<Storage>();
    storage->allocate(text.size());
    std::memcpy(storage->data, text.data(), text.size());
    try {
        return XmlDocument(std::move(storage), name);
    } catch (const Unplaced& fault) {
        fail(name, fault.what, position_of(text.data(), 0, fault.offset, {}));
    }
}


namespace {

// How much of the file is read at a time; a child larger than this is read whole, in reads that
// double so that walking it again after each costs no more than twice.
constexpr std::size_t kReadSize = std::size_t{4} << 20;

// One pass over a file: it is read into a buffer piece by piece, its characters and markup are
// checked as they come, and each run of whole children of the root in the buffer (a window) is
// mended, parsed by pugixml and handed to the visitor, then dropped.
class RootChildReader {
public:
    using Visit = std::function<void(const pugi::xml_node&, const XmlSpan&)>;

    RootChildReader(const std::filesystem::path& path, const Visit& visit, std::size_t read_size)
        : name_(os::path_to_utf8(path)), visit_(visit), read_size_(std::max<std::size_t>(read_size, 1)) {
        open_for_reading(file_, path, name_);
    }

    void run() {
        for (;;) {
            const bool at_end = fill();
            if (!bad_character_) {
                const CharacterCheck check = check_characters(reinterpret_cast<const unsigned char*>(buffer_.get()) + checked_,
                                                              filled_ - checked_, at_end);
                if (check.bad) bad_character_ = Malformed{checked_ + check.bad->offset, check.bad->what};
                checked_ += check.checked;
            }
            // The markup is walked only over text whose characters are known to be good.
            const std::size_t limit = bad_character_ ? bad_character_->offset : checked_;
            const bool final = at_end && !bad_character_ && limit == filled_;
            walk_.set_text(buffer_.get(), limit, final);
            try {
                walked_ = walk_.walk(walked_);
            } catch (const Malformed& bad) {
                parse_prologue();
                parse_window();  // a fault in the children before comes first
                fail_at(bad);
            }
            parse_prologue();
            parse_window();
            if (bad_character_) fail_at(*bad_character_);
            if (final && walked_ == filled_) return finish();
            drop_done();
        }
    }

private:
    // Reads more of the file; true at its end.
    bool fill() {
        const std::size_t want = std::max(read_size_, filled_);
        if (filled_ + want > capacity_) {
            // Grown in place where the allocator can (a large block is moved by remapping its
            // pages): a copy would hold the text twice, and one child can be a quarter gigabyte.
            const std::size_t capacity = filled_ + want;
            char* grown = static_cast<char*>(std::realloc(buffer_.get(), capacity));
            if (!grown) throw std::bad_alloc();
            static_cast<void>(buffer_.release());
            buffer_.reset(grown);
            capacity_ = capacity;
        }
        const qint64 got = file_.read(buffer_.get() + filled_, static_cast<qint64>(want));
        if (got < 0) throw InputOutputError("Cannot read file: '" + name_ + "': " + file_.errorString().toStdString());
        filled_ += static_cast<std::size_t>(got);
        return got == 0 || file_.atEnd();
    }

    // A fault in the text from the window's start on.
    [[noreturn]] void fail_at(const Malformed& bad) const {
        fail(name_, bad.what, position_of(buffer_.get(), window_start_, bad.offset, window_position_));
    }

    // A fault that the parser found in the window, mended by [first, last): the parser has
    // rewritten the text it went through, so the place is counted in the file.
    [[noreturn]] void fail_parsed(const Malformed& bad, const Mend* first, const Mend* last) {
        const std::uint64_t window = file_offset_ + window_start_;
        fail(name_, bad.what, position_in_file(file_, window, window_position_, file_offset_ + unmended(bad.offset, first, last)));
    }

    // Everything before the root's first child (declaration, document type, the root's start tag),
    // parsed as a document of its own with the root closed at once, to check it as a whole.
    void parse_prologue() {
        if (prologue_done_) return;
        const std::size_t end = walk_.root_open_end() ? walk_.root_open_end() : walk_.root_end();
        if (end == 0) return;
        std::string text(buffer_.get(), end);
        const std::size_t mends = walk_.mends_at(end);
        const Mend* first = walk_.mends().data();
        text.resize(apply_mends(text.data(), 0, end, first, first + mends));
        const std::size_t mended = text.size();
        if (walk_.root_open_end()) text += "</" + walk_.root_name() + ">";
        pugi::xml_document document;
        const pugi::xml_parse_result result =
            document.load_buffer_inplace(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
        if (!result) {
            Malformed bad = describe(result, text.size(), "");
            fail(name_, bad.what, position_of(buffer_.get(), 0, unmended(std::min(bad.offset, mended), first, first + mends), {}));
        }
        walk_.drop_before(end);
        window_position_ = position_of(buffer_.get(), 0, end, {});
        window_start_ = end;
        prologue_done_ = true;
    }

    // The whole children not yet parsed, as one fragment.
    void parse_window() {
        const std::size_t cut = walk_.last_cut();
        if (!prologue_done_ || cut <= window_start_) return;
        const Mend* first = walk_.mends().data();
        const Mend* last = first + walk_.mends_at(cut);
        char* text = buffer_.get();
        const Position cut_position = position_of(text, window_start_, cut, window_position_);  // before mending
        const std::size_t end = apply_mends(text, window_start_, cut, first, last);
        const pugi::xml_parse_result result = window_.load_buffer_inplace(
            text + window_start_, end - window_start_, pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
        if (!result) {
            Malformed bad = describe(result, end - window_start_, walk_.root_name());
            bad.offset = std::min(window_start_ + bad.offset, end);
            fail_parsed(bad, first, last);
        }
        const std::vector<ChildSpan>& children = walk_.children();
        std::size_t next = 0;
        for (pugi::xml_node child = window_.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            if (next >= children.size() || children[next].end > cut)
                throw std::logic_error("XML window holds more elements than the walk saw");
            const ChildSpan& span = children[next++];
            visit_(child, XmlSpan{file_offset_ + span.start, span.end - span.start});
        }
        if (next < children.size() && children[next].end <= cut)
            throw std::logic_error("XML window holds fewer elements than the walk saw");
        window_.reset();
        walk_.drop_before(cut);
        window_start_ = cut;
        window_position_ = cut_position;
    }

    // At the end of the file: what is left open is named.
    void finish() {
        if (walk_.root_closed()) return;
        char* text = buffer_.get();
        const Mend* first = walk_.mends().data();
        const Mend* last = first + walk_.mends().size();
        const std::size_t end = apply_mends(text, window_start_, filled_, first, last);
        const unsigned options = prologue_done_ ? pugi::parse_default | pugi::parse_fragment : pugi::parse_default;
        const pugi::xml_parse_result result =
            window_.load_buffer_inplace(text + window_start_, end - window_start_, options, pugi::encoding_utf8);
        const std::size_t length = end - window_start_;
        Malformed bad = result ? Malformed{length, "unexpected end of file: element <" + walk_.root_name() + "> is not closed"}
                               : describe(result, length, walk_.root_name());
        if (!prologue_done_ && (result || result.status == pugi::status_no_document_element)) bad = {length, "no root element"};
        bad.offset = std::min(window_start_ + bad.offset, end);
        fail_parsed(bad, first, last);
    }

    // Forgets the text already parsed.
    void drop_done() {
        const std::size_t count = prologue_done_ ? window_start_ : 0;
        if (count == 0) return;
        std::memmove(buffer_.get(), buffer_.get() + count, filled_ - count);
        filled_ -= count;
        checked_ -= count;
        walked_ -= count;
        window_start_ = 0;
        file_offset_ += count;
        walk_.shift(count);
    }

    std::string name_;
    const Visit& visit_;
    std::size_t read_size_;
    QFile file_;
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, Free> buffer_;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    std::size_t checked_ = 0;        // characters checked
    std::optional<Malformed> bad_character_;
    std::size_t walked_ = 0;         // markup walked
    std::size_t window_start_ = 0;   // the first byte not yet parsed
    bool prologue_done_ = false;
    std::uint64_t file_offset_ = 0;  // of the buffer's first byte
    Position window_position_;       // of the first byte not yet parsed
    MarkupWalk walk_;
    pugi::xml_document window_;
};

}  // namespace

void for_each_root_child(const std::filesystem::path& path,
                         const std::function<void(const pugi::xml_node& child, const XmlSpan& span)>& visit) {
    RootChildReader(path, visit, kReadSize).run();
}

void detail::for_each_root_child(const std::filesystem::path& path,
                                 const std::function<void(const pugi::xml_node& child, const XmlSpan& span)>& visit,
                                 std::size_t read_size) {
    RootChildReader(path, visit, read_size).run();
}

struct XmlChildFile::Handle {
    QFile file;
};

XmlChildFile::XmlChildFile(const std::filesystem::path& path) : handle_(std::make_unique<Handle>()), name_(os::path_to_utf8(path)) {
    // Unbuffered: the children are read at places far apart, and a buffer filled at every seek
    // would read the kilobytes after each child as well.
    open_for_reading(handle_->file, path, name_, QIODevice::ReadOnly | QIODevice::Unbuffered);
}

XmlChildFile::~XmlChildFile() = default;

XmlDocument XmlChildFile::read(const XmlSpan& span) const {
    const std::string changed = "The file '" + name_ + "' changed while it was being read";
    QFile& file = handle_->file;
    if (span.length > static_cast<std::uint64_t>(file.size()) || !file.seek(static_cast<qint64>(span.offset)))
        throw InputOutputError(changed);
    std::string text(span.length, '\0');
    if (file.read(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
        throw InputOutputError(changed);
    try {
        return XmlDocument::adopt_text(std::move(text), name_);
    } catch (const XmlParseError&) {
        throw InputOutputError(changed);
    }
}

}  // namespace lexora
