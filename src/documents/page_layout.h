#pragma once
// Pages of a document: a story of flowables (blocks that know their height for a width and can
// be cut between pages at the places they offer), set onto US Letter or A4 pages with a header
// that carries the title (and a case's name when given), a footer "Page N of M" and, when asked,
// a Bates number on every page. Blocks may name an outline entry (a conversation, a day).
// The story is set twice, the same way both times: once to count the pages, so that every page
// knows the page count, and again while the pages are painted, a few pages ahead of the one
// being painted. Its blocks are made as the setting reaches them and let go once painted, so a
// document of any length holds only a few pages' blocks at a time.

#include <QIODevice>
#include <QPaintDevice>
#include <QPainter>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace casebind::documents {

// Bates numbering: PREFIX followed by the running number, zero-padded to six digits.
struct BatesNumbering {
    std::string prefix;
    long long start = 1;
};
// The longest prefix: a label must fit the footer beside the page number.
inline constexpr std::size_t BATES_PREFIX_LIMIT = 20;
// The last number that six digits hold; later pages count on with seven.
inline constexpr long long BATES_SIX_DIGITS_END = 999999;
// "ACME:100" → {ACME, 100}; "ACME" → {ACME, 1}. Absent, with the reason in `problem` when given,
// for an empty prefix or one longer than BATES_PREFIX_LIMIT characters or holding a space, a slash
// or a control character, more than one colon, or a START that is not a whole number from 1 to
// 999999999.
std::optional<BatesNumbering> parse_bates(const std::string& text, std::string* problem = nullptr);
// "ACME000100".
std::string bates_label(const BatesNumbering& bates, long long page_index);

enum class Paper { Letter, A4 };
// US Letter where the locale measures in inches (the United States), A4 elsewhere.
Paper default_paper();
// "letter" or "a4" (any case); absent otherwise.
std::optional<Paper> parse_paper(const std::string& text);

// What the user chooses of a document's pages, whichever document it is.
struct PageChoices {
    Paper paper = default_paper();
    // In every page's header (a matter's name or number); empty: none.
    std::string case_text;
};

struct OutlineEntry {
    QString title;
    int level = 0;  // 0: a conversation, 1: a day within it
};

class Flowable {
public:
    virtual ~Flowable() = default;
    // Sets the block for `width` on `device` and returns its height.
    virtual double wrap(const QPaintDevice* device, double width) = 0;
    // Offsets from the block's top, strictly between 0 and its height, where it may be cut.
    virtual std::vector<double> cut_points() const { return {}; }
    // Draws the part [from, to) of the block, its offset `from` at `top_left`.
    virtual void draw(QPainter& painter, QPointF top_left, double width, double from, double to) const = 0;
    virtual double space_before() const { return 0; }
    // Moved to the next page with the block after it rather than left alone at a page's foot.
    virtual bool keep_with_next() const { return false; }
    // Starts a new page (unless the page is still empty).
    virtual bool page_break_before() const { return false; }
    // The title of the pages from this block on.
    virtual std::optional<QString> title() const { return std::nullopt; }
    // The outline entry that leads to this block's top.
    virtual std::optional<OutlineEntry> outline() const { return std::nullopt; }
    // A line set at the top of each further page the block is cut onto (a message's sender and
    // time, marked as continued); null: none.
    virtual Flowable* continuation() const { return nullptr; }

    // Work that drawing the block needs and that can run ahead on another thread (decoding a
    // picture). While the pages are painted, the blocks of the pages set ahead (PAGES_SET_AHEAD)
    // start theirs in painting order as long as what started work holds stays within
    // PREPARATION_BUDGET; draw() waits for it (or does the work itself when it was not started),
    // and the work is released once the block is painted in full. preparation_bytes() is the
    // most the work holds at once (0: the block has none); it is asked after wrap().
    virtual std::size_t preparation_bytes() const { return 0; }
    virtual void start_preparing() const {}
    virtual void release_prepared() const {}
};

// What the work started ahead of the pages may hold at most (one block's work always starts).
inline constexpr std::size_t PREPARATION_BUDGET = std::size_t{128} << 20;
// How many pages are set ahead of the one being painted, their blocks wrapped and held.
inline constexpr std::size_t PAGES_SET_AHEAD = 24;

using Story = std::vector<std::unique_ptr<Flowable>>;

// The blocks of a document in order, made as the pages need them. Each pass over the story
// starts with rewind(), and must make the same blocks as the one before.
class StorySource {
public:
    virtual ~StorySource() = default;
    // Back to the first block.
    virtual void rewind() = 0;
    // Appends the next blocks (a few: one message's, say) to `blocks`; false when none are left.
    virtual bool next(Story& blocks) = 0;
};

// A short story made whole by `make` for each pass (a report's).
class MadeStory : public StorySource {
public:
    explicit MadeStory(std::function<void(Story&)> make) : make_(std::move(make)) {}
    void rewind() override { made_ = false; }
    bool next(Story& blocks) override {
        if (made_) return false;
        made_ = true;
        make_(blocks);
        return true;
    }

private:
    std::function<void(Story&)> make_;
    bool made_ = false;
};

// A new page with a new title: where each conversation starts (and, when `outlined`, its
// entry in the outline).
class TitleBreak : public Flowable {
public:
    explicit TitleBreak(QString title, bool outlined = true) : title_(std::move(title)), outlined_(outlined) {}
    double wrap(const QPaintDevice*, double) override { return 0; }
    void draw(QPainter&, QPointF, double, double, double) const override {}
    bool page_break_before() const override { return true; }
    std::optional<QString> title() const override { return title_; }
    std::optional<OutlineEntry> outline() const override {
        return outlined_ ? std::optional(OutlineEntry{title_, 0}) : std::nullopt;
    }

private:
    QString title_;
    bool outlined_;
};

// An outline entry that leads to the block after it, and goes to the next page with it.
class OutlineAnchor : public Flowable {
public:
    explicit OutlineAnchor(OutlineEntry entry) : entry_(std::move(entry)) {}
    double wrap(const QPaintDevice*, double) override { return 0; }
    void draw(QPainter&, QPointF, double, double, double) const override {}
    bool keep_with_next() const override { return true; }
    std::optional<OutlineEntry> outline() const override { return entry_; }

private:
    OutlineEntry entry_;
};

class VerticalSpace : public Flowable {
public:
    explicit VerticalSpace(double height) : height_(height) {}
    double wrap(const QPaintDevice*, double) override { return height_; }
    void draw(QPainter&, QPointF, double, double, double) const override {}

private:
    double height_;
};

struct PageSetup {
    QString document_title;  // the PDF's metadata title
    QString document_subject;  // the PDF's metadata subject (when the qpdf library is there)
    QString header_family;
    std::optional<BatesNumbering> bates;
    Paper paper = Paper::Letter;
    // Shown at the right of every page's header (a matter's name or number); empty: none.
    QString case_text;
};

// Progress while writing: (pages painted, page count).
using PageProgress = std::function<void(int, int)>;

// Sets the story onto pages and writes the PDF to `device` (open for writing). Returns the page
// count. Throws lexora::InputOutputError when the PDF cannot be written, and whatever the story
// throws while its blocks are made.
int write_story_pdf(QIODevice& device, StorySource& story, const PageSetup& setup, const PageProgress& progress = {});

// The page's printable width and height in points (the paper less the margins).
double content_width(Paper paper = Paper::Letter);
double content_height(Paper paper = Paper::Letter);

}  // namespace casebind::documents
