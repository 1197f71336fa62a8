/*
 * Lays a Story's blocks out on pages and writes them as a PDF. write_story_pdf() first lets
 * Paginator measure the blocks and decide every placement, because the footer needs the page count
 * before the first page is painted. It then paints page by page into a private draft file, while
 * Lookahead starts costly blocks early, and finish_pdf() turns the draft and the collected marks
 * into the output. Pages point into the Story without owning it, so the Story must outlive the
 * painting. The paper and Bates helpers turn user text into the values PageSetup carries.
 */
#include "documents/page_layout.h"

#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QString>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include "documents/fonts.h"
#include "documents/pdf_finishing.h"
#include "lexora/core/errors.h"
#include "lexora/core/temp_registry.h"
#include "lexora/system/os.h"

namespace casebind::documents {

namespace {

// All in points, with y growing downwards from the page's top. On Letter the content is 612 - 108
// = 504 wide and runs from 64 to 792 - 56 = 736, so it is 672 high.
constexpr double kMarginX = 54;
constexpr double kHeaderTop = 28;
constexpr double kContentTop = 64;
constexpr double kContentBottomMargin = 56;
constexpr double kFooterFromBottom = 26;

// The page in points.
struct Geometry {
    double width = 612;  // US Letter
    double height = 792;
    explicit Geometry(Paper paper) {
        if (paper == Paper::A4) {
            width = 595.28;
            height = 841.89;
        }
    }
    double content_width() const { return width - 2 * kMarginX; }
    double content_bottom() const { return height - kContentBottomMargin; }
    double content_height() const { return content_bottom() - kContentTop; }
    double footer_baseline() const { return height - kFooterFromBottom; }
};

// One stretch of a block on a page: the part between `from` and `to`, measured from the block's
// own top, drawn at page height y. Equal values mean nothing is painted.
struct Placement {
    const Flowable* flowable;
    double y;
    double from;
    double to;
};

struct Page {
    QString title;
    std::vector<Placement> placements;
    std::vector<OutlineMark> outline;
};

// Walks the Story once, keeping the write position in y_ and the running title in title_. An
// instance serves for one run, which moves its pages out.
class Paginator {
public:
    explicit Paginator(const Geometry& geometry) : g_(geometry) {}

    std::vector<Page> run(Story& story, const QPaintDevice* device) {
        device_ = device;
        const double width = g_.content_width();
        std::vector<double> heights(story.size());
        // Every block is wrapped before any is placed, because the keep-with-next check needs the
        // heights of later blocks.
        for (std::size_t i = 0; i < story.size(); ++i) heights[i] = story[i]->wrap(device, width);

        for (std::size_t i = 0; i < story.size(); ++i) {
            Flowable& f = *story[i];
            if (f.page_break_before() && !page_empty()) new_page();
            // A title that starts partway down a page leaves that page's header alone; it shows
            // from the next new page on, as new_page() copies title_.
            if (f.title()) {
                title_ = *f.title();
                if (page_empty()) current().title = title_;
            }
            const double height = heights[i];
            double before = page_empty() ? 0 : f.space_before();
            double needed = before + height;
            // A heading needs room for the first piece of what follows it: all of it when it
            // cannot be cut, else up to its first cut.
            for (std::size_t next = i + 1; f.keep_with_next() && next < story.size(); ++next) {
                const std::vector<double> cuts = story[next]->cut_points();
                needed += std::min(cuts.empty() ? heights[next] : cuts.front(), g_.content_height()) +
                          story[next]->space_before();
                if (!story[next]->keep_with_next()) break;
            }
            // A block no taller than a page is moved whole rather than cut. With y_ at 600 on
            // Letter, 136 points remain: a block of 200 moves to a new page, while one of 700
            // exceeds 672 and starts here to be cut.
            if (needed > remaining() && !page_empty() && height <= g_.content_height()) {
                new_page();
                before = 0;
            }
            // A block without height leaves y_ where it was, so a page at its top still counts as
            // empty and the next block drops its leading space there.
            if (height == 0) {
                mark_outline(f);
                current().placements.push_back({&f, y_, 0, 0});
                continue;
            }
            y_ += before;
            mark_outline(f);
            place_cut(f, height);
        }
        // An empty Story still gives one page, with just its header and footer.
        if (pages_.empty()) new_page();
        return std::move(pages_);
    }

private:
    void mark_outline(const Flowable& f) {
        // Takes y_ as it stands, so run() adds the space before the block first.
        if (const std::optional<OutlineEntry> entry = f.outline()) current().outline.push_back({entry->title, entry->level, y_});
    }

    // Places the block, continuing it on new pages at its cut points where it does not fit.
    void place_cut(const Flowable& f, double height) {
        double from = 0;
        const std::vector<double> cuts = f.cut_points();
        Flowable* continuation = f.continuation();
        const double continuation_height = continuation ? continuation->wrap(device_, g_.content_width()) : 0;
        while (true) {
            // A page the block continues onto opens with its continuation line; the page counts
            // as fresh for a hard cut still.
            bool fresh = false;
            // A continuation line is used only while it is under a quarter of the content height,
            // 168 points on Letter, which leaves most of the page for the block itself.
            if (from > 0 && continuation && page_empty() && continuation_height < g_.content_height() / 4) {
                current().placements.push_back({continuation, y_, 0, continuation_height});
                y_ += continuation_height;
                // Without this flag, a page holding just the continuation line would look partly
                // used, and a block with no fitting cut would ask for new pages forever.
                fresh = true;
            }
            const double room = remaining();
            // The 0.01 absorbs rounding, so a part exactly as high as the room does not spill onto
            // another page.
            if (height - from <= room + 0.01) {
                current().placements.push_back({&f, y_, from, height});
                y_ += height - from;
                return;
            }
            // The last cut that fits; without one, a fresh page, or on a fresh page a hard cut.
            double cut = -1;
            // The last match wins, so cut_points() must be in ascending order. From 0 with a room
            // of 100, cuts at 40, 90 and 130 give 90. Requiring a cut beyond `from` makes every
            // round advance.
            for (double c : cuts) {
                if (c > from + 0.01 && c - from <= room + 0.01) cut = c;
            }
            if (cut < 0) {
                if (!page_empty() && !fresh) {
                    new_page();
                    continue;
                }
                cut = from + room;
            }
            current().placements.push_back({&f, y_, from, cut});
            from = cut;
            new_page();
        }
    }

    Page& current() {
        if (pages_.empty()) new_page();
        return pages_.back();
    }
    // Judged by position, not by placements, so blocks without height do not make a page count as
    // used.
    bool page_empty() { return pages_.empty() || y_ <= kContentTop + 0.01; }
    double remaining() {
        current();
        return g_.content_bottom() - y_;
    }
    void new_page() {
        pages_.push_back({title_, {}, {}});
        y_ = kContentTop;
    }

    Geometry g_;
    const QPaintDevice* device_ = nullptr;
    std::vector<Page> pages_;
    QString title_;
    double y_ = kContentTop;
};

// Paints the header, its rule and the footer. Text is placed by its baseline, hence the ascent
// added to kHeaderTop.
void paint_furniture(QPainter& painter, const PageSetup& setup, const Geometry& g, const Page& page, int index,
                     int count) {
    QFont header;
    use_script_fallback(header, setup.header_family);
    header.setPointSizeF(9);
    // One font draws both header texts, so shaping is chosen from the two together.
    choose_shaping(header, page.title + setup.case_text);
    painter.setFont(header);
    painter.setPen(QColor("#555555"));
    QFontMetricsF metrics(header, painter.device());
    // The case's name keeps the header's right part; the title gets what is left.
    double title_room = g.content_width();
    if (!setup.case_text.isEmpty()) {
        // At most half the width goes to the case. On Letter that is 252 points; if the text takes
        // 100, the title may use 504 - 118 = 386.
        const QString case_text = metrics.elidedText(setup.case_text, Qt::ElideRight, g.content_width() / 2);
        const double case_width = metrics.horizontalAdvance(case_text);
        draw_searchable_text(painter, QPointF(g.width - kMarginX - case_width, kHeaderTop + metrics.ascent()), case_text);
        title_room -= case_width + 18;
    }
    const QString title = metrics.elidedText(page.title, Qt::ElideRight, title_room);
    draw_searchable_text(painter, QPointF(kMarginX, kHeaderTop + metrics.ascent()), title);
    painter.setPen(QPen(QColor("#BBBBBB"), 0.5));
    painter.drawLine(QPointF(kMarginX, kHeaderTop + metrics.height() + 4),
                     QPointF(g.width - kMarginX, kHeaderTop + metrics.height() + 4));

    painter.setPen(QColor("#555555"));
    const QString footer = QString("Page %1 of %2").arg(index + 1).arg(count);
    const double footer_width = metrics.horizontalAdvance(footer);
    double footer_left = (g.width - footer_width) / 2;
    if (setup.bates) {
        QFont bold = header;
        bold.setBold(true);
        bold.setPointSizeF(10);
        const QString label = QString::fromStdString(bates_label(*setup.bates, index));
        const double label_left = g.width - kMarginX - QFontMetricsF(bold, painter.device()).horizontalAdvance(label);
        // The label keeps the footer's right part: a long one moves the page number left of it.
        constexpr double GAP = 12;
        // Example on Letter: a footer 60 wide starts at 276 and ends at 336. A label 230 wide
        // starts at 328, so the footer moves to 328 - 12 - 60 = 256. It is never pushed beyond the
        // left margin.
        if (footer_left + footer_width + GAP > label_left) footer_left = std::max(kMarginX, label_left - GAP - footer_width);
        painter.save();
        painter.setFont(bold);
        painter.setPen(Qt::black);
        painter.drawText(QPointF(label_left, g.footer_baseline()), label);
        painter.restore();
    }
    painter.drawText(QPointF(footer_left, g.footer_baseline()), footer);
}

// Starts the blocks' work ahead of their turn, in painting order, within the budget, and
// releases each block's once its last part is painted.
class Lookahead {
public:
    // Numbers the placements that will be painted and notes each block's first and last turn; a
    // block cut over three pages may span turns 4 to 6. Placements without height are skipped here
    // exactly as in the painting loop, or the two counts would drift apart.
    explicit Lookahead(const std::vector<Page>& pages) {
        std::size_t turn = 0;
        std::unordered_map<const Flowable*, std::size_t> index;
        for (const Page& page : pages) {
            for (const Placement& p : page.placements) {
                if (p.to <= p.from) continue;
                if (const auto it = index.find(p.flowable); it != index.end()) {
                    blocks_[it->second].last_turn = turn;
                } else if (const std::size_t bytes = p.flowable->preparation_bytes(); bytes > 0) {
                    index.emplace(p.flowable, blocks_.size());
                    blocks_.push_back({p.flowable, bytes, turn, turn});
                }
                ++turn;
            }
        }
    }
    Lookahead(const Lookahead&) = delete;
    Lookahead& operator=(const Lookahead&) = delete;
    // Releases what is still held when painting ends early through an exception.
    ~Lookahead() {
        for (const std::size_t i : live_) blocks_[i].flowable->release_prepared();
    }

    // Before the placement `turn` (counted over the painted placements) is painted.
    void before(std::size_t turn) {
        while (next_ < blocks_.size()) {
            const Block& block = blocks_[next_];
            // A block whose turn came before it could start was drawn without help.
            if (block.first_turn < turn) {
                ++next_;
                continue;
            }
            // With nothing live, a block larger than the whole budget is still started. Otherwise
            // the loop stops instead of trying smaller blocks further on, so work starts in
            // painting order.
            if (!live_.empty() && held_ + block.bytes > PREPARATION_BUDGET) break;
            block.flowable->start_preparing();
            held_ += block.bytes;
            live_.push_back(next_++);
        }
    }
    // After the placement `turn` was painted.
    void after(std::size_t turn) {
        // Releases from the front only: a finished block waits while an earlier one still has
        // parts to paint.
        while (!live_.empty() && blocks_[live_.front()].last_turn <= turn) {
            blocks_[live_.front()].flowable->release_prepared();
            held_ -= blocks_[live_.front()].bytes;
            live_.pop_front();
        }
    }

private:
    struct Block {
        const Flowable* flowable;
        std::size_t bytes;
        std::size_t first_turn;
        std::size_t last_turn;
    };
    std::vector<Block> blocks_;  // in painting order
    std::size_t next_ = 0;       // the first block not yet started or passed
    std::deque<std::size_t> live_;  // started and not yet released
    std::size_t held_ = 0;
};

// The draft QPdfWriter writes before it is finished: private, and gone however writing ends.
class Draft {
public:
    Draft() : path_(lexora::create_private_temp_file(".pdf")) {}
    ~Draft() { lexora::remove_temp_file(path_); }
    // Not copyable, since two owners would each remove the same file.
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

Paper default_paper() {
    // Only the US system gives Letter; a locale with British imperial units gets A4.
    return QLocale::system().measurementSystem() == QLocale::ImperialUSSystem ? Paper::Letter : Paper::A4;
}

// Ignores case but not surrounding spaces: "A4" is accepted, " a4" is not.
std::optional<Paper> parse_paper(const std::string& text) {
    const QString name = QString::fromStdString(text).toLower();
    if (name == "letter") return Paper::Letter;
    if (name == "a4") return Paper::A4;
    return std::nullopt;
}

// Reads PREFIX or PREFIX:START, so "CASE:42" gives the prefix CASE and the start 42. Without a
// colon, start keeps its default. On refusal the reason goes to `problem`, which may be null.
std::optional<BatesNumbering> parse_bates(const std::string& text, std::string* problem) {
    const auto refuse = [problem](const char* reason) -> std::optional<BatesNumbering> {
        if (problem) *problem = reason;
        return std::nullopt;
    };
    BatesNumbering bates;
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
        return refuse("only one colon may separate PREFIX from START");
    bates.prefix = colon == std::string::npos ? text : text.substr(0, colon);
    if (bates.prefix.empty()) return refuse("the prefix is empty");
    const QString prefix = QString::fromStdString(bates.prefix);
    // Counted in code points, so a character stored as two UTF-16 units counts once.
    if (static_cast<std::size_t>(prefix.toUcs4().size()) > BATES_PREFIX_LIMIT)
        return refuse("the prefix is longer than 20 characters");
    for (const QChar c : prefix) {
        if (c.isSpace() || c == '/' || c == '\\' || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return refuse("the prefix may not hold spaces, slashes or control characters");
    }
    if (colon != std::string::npos) {
        const std::string number = text.substr(colon + 1);
        const char* end = number.data() + number.size();
        auto [at, error] = std::from_chars(number.data(), end, bates.start);
        // Reaching `end` is required because from_chars stops quietly at the first non-digit, as
        // in "12a". A number too large for the type arrives as an error.
        if (number.empty() || error != std::errc() || at != end || bates.start < 1 || bates.start > 999999999)
            return refuse("START must be a whole number from 1 to 999999999");
    }
    return bates;
}

std::string bates_label(const BatesNumbering& bates, long long page_index) {
    char digits[32];
    // page_index counts from 0, so the first page bears `start` itself. Six digits is a minimum
    // width: 42 gives 000042, and the page after 999999 gets 1000000.
    std::snprintf(digits, sizeof digits, "%06lld", bates.start + page_index);
    return bates.prefix + digits;
}

double content_width(Paper paper) { return Geometry(paper).content_width(); }
double content_height(Paper paper) { return Geometry(paper).content_height(); }

// Returns the page count and throws InputOutputError when the draft cannot be written. The output
// device is untouched until finish_pdf(), so a failure before that leaves it as it was.
int write_story_pdf(QIODevice& device, Story& story, const PageSetup& setup, const PageProgress& progress) {
    const Geometry g(setup.paper);
    // Declared before draft_file, so that the file is closed before the draft is removed, even on
    // an exception.
    const Draft draft;
    QFile draft_file(QString::fromStdString(lexora::os::path_to_utf8(draft.path())));
    if (!draft_file.open(QIODevice::WriteOnly)) throw lexora::InputOutputError("Cannot write the PDF: " + draft_file.errorString().toStdString());
    DocumentMarks marks;
    marks.subject = setup.document_subject;
    marks.page_height = g.height;
    int count = 0;
    {
        QPdfWriter writer(&draft_file);
        // At 72 units per inch one painter unit is one point, which the figures in Geometry rely
        // on. It must be set before the blocks are measured.
        writer.setResolution(72);
        writer.setPageLayout(QPageLayout(QPageSize(setup.paper == Paper::A4 ? QPageSize::A4 : QPageSize::Letter),
                                         QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        writer.setTitle(setup.document_title);
        writer.setCreator("casebind-documents");

        // Measures against the writer itself, so that text is wrapped with the same metrics it is
        // painted with.
        const std::vector<Page> pages = Paginator(g).run(story, &writer);
        count = static_cast<int>(pages.size());
        marks.pages.resize(pages.size());

        QPainter painter;
        if (!painter.begin(&writer)) throw lexora::InputOutputError("Cannot write the PDF");
        painter.setRenderHint(QPainter::Antialiasing);
        Lookahead lookahead(pages);
        std::size_t turn = 0;
        for (int i = 0; i < count; ++i) {
            // The writer opens with its first page already started, so a new one is needed only
            // between pages.
            if (i > 0) writer.newPage();
            marks.pages[i].outline = pages[i].outline;
            const PageMarksScope noting(marks.pages[i]);
            paint_furniture(painter, setup, g, pages[i], i, count);
            for (const Placement& p : pages[i].placements) {
                // Must skip without advancing `turn`, to stay in step with Lookahead.
                if (p.to <= p.from) continue;
                lookahead.before(turn);
                // Keeps a block's changes to pen, font or clipping from reaching the next one.
                painter.save();
                p.flowable->draw(painter, QPointF(kMarginX, p.y), g.content_width(), p.from, p.to);
                painter.restore();
                lookahead.after(turn++);
            }
            if (progress) progress(i + 1, count);
        }
        // Ended explicitly because the painter's destructor could not report a failure.
        if (!painter.end()) throw lexora::InputOutputError("Cannot write the PDF");
    }
    draft_file.close();
    // Checked after close(), which flushes buffered data; a full disk may show up only there.
    if (draft_file.error() != QFileDevice::NoError) throw lexora::InputOutputError("Cannot write the PDF: " + draft_file.errorString().toStdString());
    finish_pdf(draft.path(), device, marks);
    return count;
}

}  // namespace casebind::documents
