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
#include <limits>
#include <memory>
#include <optional>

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

// A block wrapped for the column, shared by the pages it is placed on until they are painted.
using Block = std::shared_ptr<Flowable>;

struct Placement {
    Block block;
    const Flowable* flowable;  // the block, or its continuation line
    double y;
    double from;
    double to;
    bool last;  // the block's last part
};

struct Page {
    QString title;
    std::vector<Placement> placements;
    std::vector<OutlineMark> outline;
};

// Sets the story onto pages one page at a time, holding only the blocks it has not yet placed
// (those it looks at to keep a heading with what follows it) and the page being filled.
class Paginator {
public:
    Paginator(const Geometry& geometry, StorySource& story, const QPaintDevice* device)
        : g_(geometry), story_(story), device_(device) {
        story_.rewind();
    }

    // The next page, absent once every page was given (a story without blocks has one page).
    std::optional<Page> next() {
        while (finished_.empty() && !done_) {
            if (have(0)) {
                set_next_block();
                continue;
            }
            done_ = true;
            if (current_ || given_ == 0) {
                current();
                finished_.push_back(std::move(*current_));
                current_.reset();
            }
        }
        if (finished_.empty()) return std::nullopt;
        Page page = std::move(finished_.front());
        finished_.pop_front();
        ++given_;
        return page;
    }

private:
    struct Wrapped {
        Block block;
        double height;
    };

    // Makes and wraps blocks until `ahead_` holds the one at `index`; false when the story ends first.
    bool have(std::size_t index) {
        while (ahead_.size() <= index) {
            if (taken_ < made_.size()) {
                Block block(std::move(made_[taken_++]));
                const double height = block->wrap(device_, g_.content_width());
                ahead_.push_back({std::move(block), height});
                continue;
            }
            made_.clear();
            taken_ = 0;
            if (ended_ || !story_.next(made_)) {
                ended_ = true;
                return false;
            }
        }
        return true;
    }

    void set_next_block() {
        const Wrapped wrapped = std::move(ahead_.front());
        ahead_.pop_front();
        Flowable& f = *wrapped.block;
        if (f.page_break_before() && !page_empty()) new_page();
        if (f.title()) {
            title_ = *f.title();
            if (page_empty()) current().title = title_;
        }
        const double height = wrapped.height;
        double before = page_empty() ? 0 : f.space_before();
        double needed = before + height;
        // A heading needs room for the first piece of what follows it: all of it when it
        // cannot be cut, else up to its first cut.
        for (std::size_t next = 0; f.keep_with_next() && have(next); ++next) {
            const Flowable& following = *ahead_[next].block;
            const std::vector<double> cuts = following.cut_points();
            needed += std::min(cuts.empty() ? ahead_[next].height : cuts.front(), g_.content_height()) +
                      following.space_before();
            if (!following.keep_with_next()) break;
        }
        if (needed > remaining() && !page_empty() && height <= g_.content_height()) {
            new_page();
            before = 0;
        }
        if (height == 0) {
            mark_outline(f);
            return;
        }
        y_ += before;
        mark_outline(f);
        place_cut(wrapped.block, height);
    }

    void mark_outline(const Flowable& f) {
        // Takes y_ as it stands, so run() adds the space before the block first.
        if (const std::optional<OutlineEntry> entry = f.outline()) current().outline.push_back({entry->title, entry->level, y_});
    }

    // Places the block, continuing it on new pages at its cut points where it does not fit.
    void place_cut(const Block& block, double height) {
        const Flowable& f = *block;
        double from = 0;
        const std::vector<double> cuts = f.cut_points();
        Flowable* continuation = f.continuation();
        const double continuation_height = continuation ? continuation->wrap(device_, g_.content_width()) : 0;
        while (true) {
            // A page the block continues onto opens with its continuation line; the page counts
            // as fresh for a hard cut still.
            bool fresh = false;
            if (from > 0 && continuation && page_empty() && continuation_height < g_.content_height() / 4) {
                current().placements.push_back({block, continuation, y_, 0, continuation_height, true});
                y_ += continuation_height;
                fresh = true;
            }
            const double room = remaining();
            if (height - from <= room + 0.01) {
                current().placements.push_back({block, &f, y_, from, height, true});
                y_ += height - from;
                return;
            }
            // The last cut that fits; without one, a fresh page, or on a fresh page a hard cut.
            double cut = -1;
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
            current().placements.push_back({block, &f, y_, from, cut, false});
            from = cut;
            new_page();
        }
    }

    Page& current() {
        if (!current_) new_page();
        return *current_;
    }
    bool page_empty() const { return !current_ || y_ <= kContentTop + 0.01; }
    double remaining() {
        current();
        return g_.content_bottom() - y_;
    }
    void new_page() {
        if (current_) finished_.push_back(std::move(*current_));
        current_ = Page{title_, {}, {}};
        y_ = kContentTop;
    }

    Geometry g_;
    StorySource& story_;
    const QPaintDevice* device_;
    Story made_;             // made by the story, not yet wrapped from `taken_` on
    std::size_t taken_ = 0;
    bool ended_ = false;     // the story has no more blocks
    std::deque<Wrapped> ahead_;  // wrapped, not yet placed
    std::optional<Page> current_;
    std::deque<Page> finished_;
    std::size_t given_ = 0;
    bool done_ = false;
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
// releases each block's once its last part is painted. The pages are added as they are set,
// before any of their placements is painted; a turn counts the painted placements.
class Lookahead {
public:
    Lookahead() = default;
    Lookahead(const Lookahead&) = delete;
    Lookahead& operator=(const Lookahead&) = delete;
    ~Lookahead() {
        for (const Work& work : live_) work.block->release_prepared();
    }

    void add(const Page& page) {
        for (const Placement& p : page.placements) {
            if (p.to <= p.from) continue;
            const std::size_t turn = added_++;
            if (p.from == 0 && p.flowable == p.block.get()) {
                if (const std::size_t bytes = p.block->preparation_bytes(); bytes > 0) waiting_.push_back({p.block, bytes, turn});
            }
            if (p.last) {
                if (Work* work = find(p.flowable)) work->last_turn = turn;
            }
        }
    }

    // Before the placement `turn` is painted.
    void before(std::size_t turn) {
        while (!waiting_.empty()) {
            Work& work = waiting_.front();
            // A block whose turn came before it could start was drawn without help.
            if (work.first_turn < turn) {
                waiting_.pop_front();
                continue;
            }
            if (!live_.empty() && held_ + work.bytes > PREPARATION_BUDGET) break;
            work.block->start_preparing();
            held_ += work.bytes;
            live_.push_back(std::move(work));
            waiting_.pop_front();
        }
    }
    // After the placement `turn` was painted.
    void after(std::size_t turn) {
        while (!live_.empty() && live_.front().last_turn <= turn) {
            live_.front().block->release_prepared();
            held_ -= live_.front().bytes;
            live_.pop_front();
        }
    }

private:
    struct Work {
        Block block;
        std::size_t bytes;
        std::size_t first_turn;
        std::size_t last_turn = std::numeric_limits<std::size_t>::max();  // not yet set
    };

    Work* find(const Flowable* block) {
        for (std::deque<Work>* works : {&waiting_, &live_}) {
            for (auto it = works->rbegin(); it != works->rend(); ++it) {
                if (it->block.get() == block) return &*it;
            }
        }
        return nullptr;
    }

    std::size_t added_ = 0;
    std::deque<Work> waiting_;  // in painting order, not yet started
    std::deque<Work> live_;     // started and not yet released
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

int write_story_pdf(QIODevice& device, StorySource& story, const PageSetup& setup, const PageProgress& progress) {
    const Geometry g(setup.paper);
    const Draft draft;
    QFile draft_file(QString::fromStdString(lexora::os::path_to_utf8(draft.path())));
    if (!draft_file.open(QIODevice::WriteOnly)) throw lexora::InputOutputError("Cannot write the PDF: " + draft_file.errorString().toStdString());
    DocumentMarks marks;
    marks.subject = setup.document_subject;
    marks.page_height = g.height;
    int count = 0;
    {
        QPdfWriter writer(&draft_file);
        writer.setResolution(72);
        writer.setPageLayout(QPageLayout(QPageSize(setup.paper == Paper::A4 ? QPageSize::A4 : QPageSize::Letter),
                                         QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        writer.setTitle(setup.document_title);
        writer.setCreator("casebind-documents");

        // The first setting only counts the pages: each page's footer names the count.
        {
            Paginator counting(g, story, &writer);
            while (counting.next()) ++count;
        }
        marks.pages.resize(static_cast<std::size_t>(count));

        QPainter painter;
        if (!painter.begin(&writer)) throw lexora::InputOutputError("Cannot write the PDF");
        painter.setRenderHint(QPainter::Antialiasing);
        Paginator paginator(g, story, &writer);
        std::deque<Page> ahead;
        Lookahead lookahead;
        std::size_t turn = 0;
        for (int i = 0; i < count; ++i) {
            while (ahead.size() < PAGES_SET_AHEAD) {
                std::optional<Page> page = paginator.next();
                if (!page) break;
                lookahead.add(*page);
                ahead.push_back(std::move(*page));
            }
            if (ahead.empty()) throw lexora::WrongStateError("The story gave fewer pages the second time it was set");
            const Page page = std::move(ahead.front());
            ahead.pop_front();
            if (i > 0) writer.newPage();
            marks.pages[i].outline = page.outline;
            const PageMarksScope noting(marks.pages[i]);
            paint_furniture(painter, setup, g, page, i, count);
            for (const Placement& p : page.placements) {
                if (p.to <= p.from) continue;
                lookahead.before(turn);
                painter.save();
                p.flowable->draw(painter, QPointF(kMarginX, p.y), g.content_width(), p.from, p.to);
                painter.restore();
                lookahead.after(turn++);
            }
            if (progress) progress(i + 1, count);
        }
        if (!ahead.empty() || paginator.next()) throw lexora::WrongStateError("The story gave more pages the second time it was set");
        if (!painter.end()) throw lexora::InputOutputError("Cannot write the PDF");
    }
    draft_file.close();
    if (draft_file.error() != QFileDevice::NoError) throw lexora::InputOutputError("Cannot write the PDF: " + draft_file.errorString().toStdString());
    finish_pdf(draft.path(), device, marks);
    return count;
}

}  // namespace casebind::documents
