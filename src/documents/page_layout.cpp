#include "documents/page_layout.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QString>
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "lexora/core/errors.h"

namespace casebind::documents {

namespace {

constexpr double kPageWidth = 612;   // US Letter in points
constexpr double kPageHeight = 792;
constexpr double kMarginX = 54;
constexpr double kHeaderTop = 28;
constexpr double kContentTop = 64;
constexpr double kContentBottom = 736;
constexpr double kFooterBaseline = 766;

struct Placement {
    const Flowable* flowable;
    double y;
    double from;
    double to;
};

struct Page {
    QString title;
    std::vector<Placement> placements;
};

class Paginator {
public:
    std::vector<Page> run(Story& story, const QPaintDevice* device) {
        const double width = content_width();
        std::vector<double> heights(story.size());
        for (std::size_t i = 0; i < story.size(); ++i) heights[i] = story[i]->wrap(device, width);

        for (std::size_t i = 0; i < story.size(); ++i) {
            Flowable& f = *story[i];
            if (f.page_break_before() && !page_empty()) new_page();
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
                needed += std::min(cuts.empty() ? heights[next] : cuts.front(), content_height()) +
                          story[next]->space_before();
                if (!story[next]->keep_with_next()) break;
            }
            if (needed > remaining() && !page_empty() && height <= content_height()) {
                new_page();
                before = 0;
            }
            if (height == 0) {
                current().placements.push_back({&f, y_, 0, 0});
                continue;
            }
            y_ += before;
            place_cut(f, height);
        }
        if (pages_.empty()) new_page();
        return std::move(pages_);
    }

private:
    // Places the block, continuing it on new pages at its cut points where it does not fit.
    void place_cut(const Flowable& f, double height) {
        double from = 0;
        const std::vector<double> cuts = f.cut_points();
        while (true) {
            const double room = remaining();
            if (height - from <= room + 0.01) {
                current().placements.push_back({&f, y_, from, height});
                y_ += height - from;
                return;
            }
            // The last cut that fits; without one, a fresh page, or on a fresh page a hard cut.
            double cut = -1;
            for (double c : cuts) {
                if (c > from + 0.01 && c - from <= room + 0.01) cut = c;
            }
            if (cut < 0) {
                if (!page_empty()) {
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
    bool page_empty() { return pages_.empty() || y_ <= kContentTop + 0.01; }
    double remaining() {
        current();
        return kContentBottom - y_;
    }
    void new_page() {
        pages_.push_back({title_, {}});
        y_ = kContentTop;
    }

    std::vector<Page> pages_;
    QString title_;
    double y_ = kContentTop;
};

void paint_furniture(QPainter& painter, const PageSetup& setup, const Page& page, int index, int count) {
    QFont header(setup.header_family);
    header.setPointSizeF(9);
    header.setStyleStrategy(QFont::PreferNoShaping);
    painter.setFont(header);
    painter.setPen(QColor("#555555"));
    QFontMetricsF metrics(header, painter.device());
    const QString title = metrics.elidedText(page.title, Qt::ElideRight, content_width());
    painter.drawText(QPointF(kMarginX, kHeaderTop + metrics.ascent()), title);
    painter.setPen(QPen(QColor("#BBBBBB"), 0.5));
    painter.drawLine(QPointF(kMarginX, kHeaderTop + metrics.height() + 4),
                     QPointF(kPageWidth - kMarginX, kHeaderTop + metrics.height() + 4));

    painter.setPen(QColor("#555555"));
    const QString footer = QString("Page %1 of %2").arg(index + 1).arg(count);
    const double footer_width = metrics.horizontalAdvance(footer);
    double footer_left = (kPageWidth - footer_width) / 2;
    if (setup.bates) {
        QFont bold = header;
        bold.setBold(true);
        bold.setPointSizeF(10);
        const QString label = QString::fromStdString(bates_label(*setup.bates, index));
        const double label_left = kPageWidth - kMarginX - QFontMetricsF(bold, painter.device()).horizontalAdvance(label);
        // The label keeps the footer's right part: a long one moves the page number left of it.
        constexpr double GAP = 12;
        if (footer_left + footer_width + GAP > label_left) footer_left = std::max(kMarginX, label_left - GAP - footer_width);
        painter.save();
        painter.setFont(bold);
        painter.setPen(Qt::black);
        painter.drawText(QPointF(label_left, kFooterBaseline), label);
        painter.restore();
    }
    painter.drawText(QPointF(footer_left, kFooterBaseline), footer);
}

}  // namespace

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
        if (number.empty() || error != std::errc() || at != end || bates.start < 1 || bates.start > 999999999)
            return refuse("START must be a whole number from 1 to 999999999");
    }
    return bates;
}

std::string bates_label(const BatesNumbering& bates, long long page_index) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06lld", bates.start + page_index);
    return bates.prefix + digits;
}

double content_width() { return kPageWidth - 2 * kMarginX; }
double content_height() { return kContentBottom - kContentTop; }

int write_story_pdf(QIODevice& device, Story& story, const PageSetup& setup, const PageProgress& progress) {
    QPdfWriter writer(&device);
    writer.setResolution(72);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                     QPageLayout::Point));
    writer.setTitle(setup.document_title);
    writer.setCreator("casebind-documents");

    const std::vector<Page> pages = Paginator().run(story, &writer);
    const int count = static_cast<int>(pages.size());

    QPainter painter;
    if (!painter.begin(&writer)) throw lexora::InputOutputError("Cannot write the PDF");
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < count; ++i) {
        if (i > 0) writer.newPage();
        paint_furniture(painter, setup, pages[i], i, count);
        for (const Placement& p : pages[i].placements) {
            if (p.to <= p.from) continue;
            painter.save();
            p.flowable->draw(painter, QPointF(kMarginX, p.y), content_width(), p.from, p.to);
            painter.restore();
        }
        if (progress) progress(i + 1, count);
    }
    if (!painter.end()) throw lexora::InputOutputError("Cannot write the PDF");
    return count;
}

}  // namespace casebind::documents
