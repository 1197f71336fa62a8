#pragma once
// What QPdfWriter cannot write, added to the finished PDF with the qpdf library: clickable links
// (URI annotations), the outline (bookmarks), the document's subject, and the text of what a
// reader could not give back from the glyphs alone: each emoji picture ("👍"), and runs of
// shaped or CJK text (QPdfWriter maps a glyph to the lowest code point that has it, so an
// Arabic joined form comes back as a presentation form, a Devanagari conjunct as nothing and 见
// as the radical ⻅). Each such span is a marked-content span with /ActualText.
// While a page is drawn, its blocks note their links and pictures here; a span is bounded by two
// tiny transparent markers, and the finishing step finds each picture and marker in the page's
// content by its order among the page's pictures (QPdfWriter draws each with one Do).

#include <QIODevice>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <filesystem>
#include <vector>

namespace casebind::documents {

struct LinkMark {
    QRectF area;  // on the page, in points from its top left corner
    QString url;
};

struct OutlineMark {
    QString title;
    int level = 0;  // 0: a conversation, 1: a day within it
    double top = 0; // in points from the page's top
};

struct DrawnPicture {
    enum class Kind { Picture, SpanStart, SpanEnd };
    Kind kind = Kind::Picture;
    QString actual_text;  // a span's start
};

struct PageMarks {
    std::vector<LinkMark> links;
    // Every picture drawn, in drawing order.
    std::vector<DrawnPicture> pictures;
    std::vector<OutlineMark> outline;
};

struct DocumentMarks {
    std::vector<PageMarks> pages;
    QString subject;
    double page_height = 0;
};

// Collects the marks of one page while it is drawn, on this thread.
class PageMarksScope {
public:
    explicit PageMarksScope(PageMarks& marks);
    ~PageMarksScope();
    PageMarksScope(const PageMarksScope&) = delete;
    PageMarksScope& operator=(const PageMarksScope&) = delete;

private:
    PageMarks* previous_;
};

// Each does nothing outside a PageMarksScope. `area` is in the painter's coordinates.
void note_link(const QPainter& painter, const QRectF& area, const QString& url);
// Right after each picture is drawn.
void note_picture();

// What is drawn while it lives reads as `text` (draws its markers only within a PageMarksScope).
// A reader gives the text in place of the characters drawn inside, so a span must draw at
// least one: a picture's span draws a space without ink.
class ActualTextSpan {
public:
    ActualTextSpan(QPainter& painter, const QString& text);
    ~ActualTextSpan();
    ActualTextSpan(const ActualTextSpan&) = delete;
    ActualTextSpan& operator=(const ActualTextSpan&) = delete;

private:
    QPainter& painter_;
    bool open_;
};

// Draws `text` at `baseline_left` as QPainter::drawText does, inside an ActualTextSpan when a
// reader could not give it back from its glyphs (text_layer_needs_help in fonts.h).
void draw_searchable_text(QPainter& painter, QPointF baseline_left, const QString& text);

// Whether this build finishes PDFs (it has the qpdf library).
bool pdf_finishing_available();

// Writes the PDF at `draft` to `out` with the marks added (as it is, without the qpdf library).
// Throws lexora::InputOutputError when the draft cannot be read or `out` written.
void finish_pdf(const std::filesystem::path& draft, QIODevice& out, const DocumentMarks& marks);

}  // namespace casebind::documents
