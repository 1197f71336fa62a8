#pragma once
// The well-formedness rules that pugixml itself lets pass, checked over the text as the file holds
// it before the parser sees it: valid UTF-8 of characters XML allows, the XML declaration read to
// the letter, every entity and character reference, "<" in attribute values, duplicate attributes,
// matching end tags, and nothing but white space outside the one root element. Comments, CDATA,
// processing instructions and the document type declaration are skipped (its internal subset
// unread), so the only entities are XML's five: a reference to any other fails, whatever the
// document type declares, and no entity is ever expanded.
//
// The check changes nothing. Surrogate character references (phone exports write every emoji as a
// pair of them) are noted as mends, the UTF-8 of the character they stand for, for whoever parses
// the text next; apply_mends puts them in place and unmended traces a place back.
//
// It is the first half of formats/xml_document: the reader there feeds it the text, whole or in
// pieces, and turns what it finds into XmlParseError with the file's name, line and column.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lexora::xml {

// The most one attribute value may hold, in bytes as the file holds them. Every value of a real
// export (an MMS part's Base64 data above all, and so the part it decodes to) is far below it; a
// longer one is refused at its element, so that no reader's memory follows a crafted value.
inline constexpr std::size_t MAX_ATTRIBUTE_VALUE_SIZE = std::size_t{256} << 20;
// The limit in force: MAX_ATTRIBUTE_VALUE_SIZE unless a test lowered it.
std::size_t max_attribute_value_size();

namespace detail {
// Lowers the limit while it lives (walks begun meanwhile keep it), so that a test needs no 256 MB
// file. Not for use by more than one test at a time.
class AttributeLimitForTests {
public:
    explicit AttributeLimitForTests(std::size_t limit);
    ~AttributeLimitForTests();
    AttributeLimitForTests(const AttributeLimitForTests&) = delete;
    AttributeLimitForTests& operator=(const AttributeLimitForTests&) = delete;

private:
    std::size_t saved_;
};
}  // namespace detail

// A well-formedness failure; `offset` is where in the text as the file holds it (or, coming from
// pugixml, in the mended text until it is traced back).
struct Malformed {
    std::size_t offset;
    std::string what;
};

// How far a piece of text holds valid UTF-8 made of characters XML allows: `checked` bytes are
// fine; `bad` is the first fault. When the text is not `final`, a character cut at its end is left
// unchecked for the next piece.
struct CharacterCheck {
    std::size_t checked = 0;
    std::optional<Malformed> bad;
};
CharacterCheck check_characters(const unsigned char* p, std::size_t n, bool final);

// A surrogate reference and the UTF-8 that stands in for it: [start, end) of the original text
// becomes `bytes`, a character of four bytes (a pair) or U+FFFD. Always shorter than what it
// replaces. Kept small: a long text of emoji holds one for every sixteen bytes.
struct Mend {
    std::size_t start;
    std::size_t end;
    char bytes[4];
    // The UTF-8 length, told by its lead byte.
    std::size_t length() const { return (static_cast<unsigned char>(bytes[0]) & 0xF8) == 0xF0 ? 4 : 3; }
};

// Puts the mends [first, last) in place within data[from, to), moving the text between them down;
// returns the new end.
std::size_t apply_mends(char* data, std::size_t from, std::size_t to, const Mend* first, const Mend* last);
// Where a position of the mended text stood before the mends [first, last) were put in place.
std::size_t unmended(std::size_t mended, const Mend* first, const Mend* last);

// A child of the root: [start, end) of the text.
struct ChildSpan {
    std::size_t start;
    std::size_t end;
};

// Walks the markup of a text whose characters check_characters has passed, and throws Malformed
// at its first fault.
//
// The text may come in pieces: a walk that is not final stops at the start of a construct that
// runs past its end, and goes on from there once more text is there (shift() moves every position
// it holds when the reader drops text it is done with). It notes where each child of the root
// begins and ends: the places where a document can be cut into windows of whole children.
class MarkupWalk {
public:
    MarkupWalk();
    MarkupWalk(const MarkupWalk&) = delete;
    MarkupWalk& operator=(const MarkupWalk&) = delete;
    ~MarkupWalk();

    void set_text(const char* data, std::size_t size, bool final);
    // Walks from `pos` to the end of the text; returns where it stopped: the end, or the start of
    // an unfinished construct when the text is not final. Throws Malformed.
    std::size_t walk(std::size_t pos);
    // Drops everything before `count`: positions move down by it.
    void shift(std::size_t count);
    // Forgets the mends and children before `position` (the reader has parsed them).
    void drop_before(std::size_t position);

    const std::vector<Mend>& mends() const;
    // The number of mends before `position`.
    std::size_t mends_at(std::size_t position) const;
    const std::vector<ChildSpan>& children() const;
    // Just after the last child of the root seen whole; 0 before the first.
    std::size_t last_cut() const;
    // Just after the root's start tag, and just after its end; 0 while not seen (and once the
    // text before them has been dropped).
    std::size_t root_open_end() const;
    std::size_t root_end() const;
    bool root_closed() const;
    const std::string& root_name() const;

private:
    class Walker;
    std::unique_ptr<Walker> walker_;
};

}  // namespace lexora::xml
