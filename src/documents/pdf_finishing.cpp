/*
 * Notes what a page draws while it is being painted, then reopens the saved draft and adds what
 * the notes describe. PageMarksScope points a thread-local pointer at one page's marks, and the
 * note functions and ActualTextSpan append to them. finish_pdf() later pairs the marks with the
 * draft's pages by index and writes link annotations, text spans, the outline and the subject.
 * Pictures are matched only by their order on the page, so each image drawn needs exactly one
 * note, made in drawing order. Without qpdf the draft is copied as it is.
 */
#include "documents/pdf_finishing.h"

#include <QFile>
#include <QImage>
#include <algorithm>

#include "documents/fonts.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/system/os.h"

#ifdef CASEBIND_HAVE_QPDF
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <memory>
#include <optional>
#endif

namespace casebind::documents {

namespace {

// Null outside a PageMarksScope, which turns the note functions and spans into plain drawing.
// Being per thread, it keeps pages painted on different threads from mixing their marks.
thread_local PageMarks* tl_marks = nullptr;

// The markers of the spans: one transparent pixel, embedded once however often it is drawn.
const QImage& marker() {
    // A function-local static gives every call the same image object, so its cache key stays the
    // same from one drawing to the next.
    static const QImage image = [] {
        QImage pixel(1, 1, QImage::Format_ARGB32);
        pixel.fill(Qt::transparent);
        return pixel;
    }();
    return image;
}

#ifdef CASEBIND_HAVE_QPDF

using Handle = QPDFObjectHandle;

std::string utf8(const QString& text) { return text.toStdString(); }

// Hands the finished PDF to the caller's device.
class DevicePipeline : public Pipeline {
public:
    explicit DevicePipeline(QIODevice& device) : Pipeline("casebind-documents output", nullptr), device_(device) {}
    // A short write counts as a failure. The exception passes up through QPDFWriter to
    // finish_pdf(), which lets it through unchanged.
    void write(unsigned char const* data, size_t len) override {
        if (device_.write(reinterpret_cast<const char*>(data), static_cast<qint64>(len)) != static_cast<qint64>(len))
            throw lexora::InputOutputError("Cannot write the PDF: " + device_.errorString().toStdString());
    }
    // Nothing to flush or close here: the device belongs to the caller and stays open.
    void finish() override {}

private:
    QIODevice& device_;
};

// Opens each span after the Q that ends its start marker's drawing, and closes it right after
// the ET of the last text drawn in it: a reader places the span's text with the graphics state
// in force at its end, which must still be the text's.
class ActualTextFilter : public Handle::TokenFilter {
public:
    explicit ActualTextFilter(std::vector<DrawnPicture> pictures) : pictures_(std::move(pictures)) {}

    // Example: the pictures are {SpanStart, SpanEnd} and the content is "q Do Q BT..ET q Do Q".
    // The first Do stores the text, and the Q after it writes BDC. After ET the tokens are held;
    // the second Do finds the span's end, so EMC is written first, then the held "q", then the Do.
    // EMC thus lands right after ET.
    void handleToken(QPDFTokenizer::Token const& token) override {
        if (token.isWord("Do")) {
            // The running number of this Do picks its note. A Do beyond the end of the list is
            // treated as an ordinary picture and passes through unchanged.
            const std::size_t index = drawn_++;
            const DrawnPicture::Kind kind = index < pictures_.size() ? pictures_[index].kind : DrawnPicture::Kind::Picture;
            // A span whose text is not the last thing drawn in it closes after its end marker.
            const bool closing = kind == DrawnPicture::Kind::SpanEnd && open_ > 0;
            if (closing) --open_;
            if (closing && holding_) write("\nEMC\n");
            // Must be worked out before release(), which resets holding_.
            const bool close_after = closing && !holding_;
            // Also ends the holding for a start marker, so that the Q after it is seen below and
            // can open the span.
            release();
            writeToken(token);
            if (close_after) write("\nEMC\n");
            // Only remembered here: this Do stands between q and Q, and a span opened now would
            // begin inside that saved graphics state.
            if (kind == DrawnPicture::Kind::SpanStart) pending_open_ = pictures_[index].actual_text;
            return;
        }
        // A new BT means more text may follow in the same span, so the earlier ET was not its last
        // one: the held tokens go out and the wait begins again at the next ET.
        if (holding_ && !token.isWord("BT")) {
            held_ += token.getRawValue();
            return;
        }
        release();
        writeToken(token);
        if (token.isWord("ET")) holding_ = true;
        if (token.isWord("Q") && pending_open_) {
            // unparse() writes the dictionary in PDF syntax, so brackets or non-Latin characters
            // in the text cannot break the content stream.
            Handle span = Handle::newDictionary({{"/ActualText", Handle::newUnicodeString(utf8(*pending_open_))}});
            write("\n/Span " + span.unparse() + " BDC\n");
            pending_open_.reset();
            ++open_;
        }
    }
    void handleEOF() override {
        // Spans still open at the end are closed before the held tokens go out, so that each BDC
        // has its EMC and the last one still follows the ET.
        for (; open_ > 0; --open_) write("\nEMC\n");
        release();
    }

private:
    void release() {
        if (!held_.empty()) write(held_);
        held_.clear();
        holding_ = false;
    }

    std::vector<DrawnPicture> pictures_;
    std::size_t drawn_ = 0;
    // The text of a start marker that was drawn, until the Q that opens its span.
    std::optional<QString> pending_open_;
    // Spans opened and not yet closed; an end marker with none open writes no EMC.
    int open_ = 0;
    bool holding_ = false;  // the tokens after an ET wait until it is known whether a span ends there
    std::string held_;
};

Handle number(double value) { return Handle::newReal(value, 2); }

// Adds to the page's annotation array if it has one, so annotations already there are kept.
void add_links(QPDF& pdf, Handle page, const std::vector<LinkMark>& links, double page_height) {
    if (links.empty()) return;
    Handle annots = page.getKey("/Annots");
    if (!annots.isArray()) annots = page.replaceKeyAndGetNew("/Annots", Handle::newArray());
    for (const LinkMark& link : links) {
        // PDF measures y upwards from the bottom, the marks downwards from the top. On a page 792
        // points high, an area from 100 to 112 becomes the range 680 to 692.
        const QRectF& a = link.area;
        Handle action = Handle::newDictionary(
            {{"/S", Handle::newName("/URI")}, {"/URI", Handle::newString(utf8(link.url))}});
        Handle annotation = Handle::newDictionary({
            {"/Type", Handle::newName("/Annot")},
            {"/Subtype", Handle::newName("/Link")},
            {"/Rect", Handle::newArray({number(a.left()), number(page_height - a.bottom()), number(a.right()),
                                        number(page_height - a.top())})},
            {"/Border", Handle::newArray({Handle::newInteger(0), Handle::newInteger(0), Handle::newInteger(0)})},
            {"/A", action},
        });
        annots.appendItem(pdf.makeIndirectObject(annotation));
    }
}

struct OutlineItem {
    Handle object;
    std::vector<Handle> children;
};

// Links `items` as the children of `parent`; returns how many there are.
void link_children(Handle parent, const std::vector<Handle>& items) {
    // With no items the parent gets no /First or /Last key at all.
    if (items.empty()) return;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A handle refers to a shared object, so keys set through this copy also show in the
        // caller's list.
        Handle item = items[i];
        item.replaceKey("/Parent", parent);
        if (i > 0) item.replaceKey("/Prev", items[i - 1]);
        if (i + 1 < items.size()) item.replaceKey("/Next", items[i + 1]);
    }
    parent.replaceKey("/First", items.front());
    parent.replaceKey("/Last", items.back());
}

// Builds two levels. Marks with levels 0, 1, 1, 0 give two top entries, the first with two
// children: its /Count is -2 and the root's is 2. A deeper mark that comes before any top entry
// becomes a top entry itself, so it is not lost.
void add_outline(QPDF& pdf, const std::vector<QPDFPageObjectHelper>& pages, const DocumentMarks& marks) {
    std::vector<OutlineItem> top;
    for (std::size_t p = 0; p < marks.pages.size() && p < pages.size(); ++p) {
        for (const OutlineMark& mark : marks.pages[p].outline) {
            // The nulls leave the reader's horizontal position and zoom as they are; only the
            // height is set, flipped to PDF's upward axis.
            Handle destination = Handle::newArray({pages[p].getObjectHandle(), Handle::newName("/XYZ"), Handle::newNull(),
                                                   number(marks.page_height - mark.top), Handle::newNull()});
            Handle item = pdf.makeIndirectObject(
                Handle::newDictionary({{"/Title", Handle::newUnicodeString(utf8(mark.title))}, {"/Dest", destination}}));
            if (mark.level == 0 || top.empty()) {
                top.push_back({item, {}});
            } else {
                top.back().children.push_back(item);
            }
        }
    }
    // Without entries the catalog stays untouched, so the reader is not asked to open an empty
    // outline panel.
    if (top.empty()) return;
    Handle root = pdf.makeIndirectObject(Handle::newDictionary({{"/Type", Handle::newName("/Outlines")}}));
    std::vector<Handle> items;
    long long visible = 0;
    for (OutlineItem& item : top) {
        link_children(item.object, item.children);
        // A conversation's days stay folded: the first level is the list of conversations.
        if (!item.children.empty()) item.object.replaceKey("/Count", Handle::newInteger(-static_cast<long long>(item.children.size())));
        items.push_back(item.object);
        ++visible;
    }
    link_children(root, items);
    root.replaceKey("/Count", Handle::newInteger(visible));
    Handle catalog = pdf.getRoot();
    catalog.replaceKey("/Outlines", root);
    catalog.replaceKey("/PageMode", Handle::newName("/UseOutlines"));
}

void set_subject(QPDF& pdf, const QString& subject) {
    if (subject.isEmpty()) return;
    Handle trailer = pdf.getTrailer();
    Handle info = trailer.getKey("/Info");
    // An /Info dictionary already there is extended rather than replaced, which keeps its other
    // entries, such as the title.
    if (!info.isDictionary()) info = trailer.replaceKeyAndGetNew("/Info", pdf.makeIndirectObject(Handle::newDictionary()));
    info.replaceKey("/Subject", Handle::newUnicodeString(utf8(subject)));
}

#endif

}  // namespace

PageMarksScope::PageMarksScope(PageMarks& marks) : previous_(tl_marks) { tl_marks = &marks; }

// Puts back the outer scope's marks, so scopes may nest as long as they end in reverse order.
PageMarksScope::~PageMarksScope() { tl_marks = previous_; }

void note_link(const QPainter& painter, const QRectF& area, const QString& url) {
    // The area is mapped at once, because the painter's transform may change before the page is
    // finished. Under a rotation the result is the bounding rectangle.
    if (tl_marks) tl_marks->links.push_back({painter.worldTransform().mapRect(area), url});
}

// A drawn image left unnoted would shift every later note on the page by one and open or close
// spans at the wrong pictures.
void note_picture() {
    if (tl_marks) tl_marks->pictures.push_back({DrawnPicture::Kind::Picture, {}});
}

// open_ records whether a start marker was drawn, so the destructor draws an end marker only to
// match one.
ActualTextSpan::ActualTextSpan(QPainter& painter, const QString& text) : painter_(painter), open_(tl_marks != nullptr) {
    if (!open_) return;
    painter_.drawImage(QRectF(0, 0, 0.01, 0.01), marker());
    tl_marks->pictures.push_back({DrawnPicture::Kind::SpanStart, text});
}

ActualTextSpan::~ActualTextSpan() {
    if (!open_ || !tl_marks) return;
    painter_.drawImage(QRectF(0, 0, 0.01, 0.01), marker());
    tl_marks->pictures.push_back({DrawnPicture::Kind::SpanEnd, {}});
}

void draw_searchable_text(QPainter& painter, QPointF baseline_left, const QString& text) {
    if (!text_layer_needs_help(text)) {
        painter.drawText(baseline_left, text);
        return;
    }
    // The span's destructor draws the end marker when the function returns, after the text below.
    const ActualTextSpan span(painter, text);
    painter.drawText(baseline_left, text);
}

bool pdf_finishing_available() {
#ifdef CASEBIND_HAVE_QPDF
    return true;
#else
    return false;
#endif
}

void finish_pdf(const std::filesystem::path& draft, QIODevice& out, const DocumentMarks& marks) {
#ifdef CASEBIND_HAVE_QPDF
    try {
        QPDF pdf;
        pdf.processFile(lexora::os::path_to_utf8(draft).c_str());
        const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
        // Pages and marks are paired by index; the surplus of the longer list is left alone.
        for (std::size_t p = 0; p < pages.size() && p < marks.pages.size(); ++p) {
            QPDFPageObjectHelper page = pages[p];
            add_links(pdf, page.getObjectHandle(), marks.pages[p].links, marks.page_height);
            const std::vector<DrawnPicture>& pictures = marks.pages[p].pictures;
            if (std::any_of(pictures.begin(), pictures.end(),
                            [](const DrawnPicture& d) { return d.kind != DrawnPicture::Kind::Picture; }))
                page.addContentTokenFilter(std::make_shared<ActualTextFilter>(pictures));
        }
        add_outline(pdf, pages, marks);
        set_subject(pdf, marks.subject);
        DevicePipeline pipeline(out);
        QPDFWriter writer(pdf);
        writer.setOutputPipeline(&pipeline);
        writer.write();
    } catch (const lexora::InputOutputError&) {
        // Rethrown as it is, so that a failed write keeps its own message and is not wrapped as a
        // finishing error.
        throw;
    } catch (const std::exception& e) {
        throw lexora::InputOutputError(std::string("Cannot finish the PDF: ") + e.what());
    }
#else
    QFile file(QString::fromStdString(lexora::os::path_to_utf8(draft)));
    if (!file.open(QIODevice::ReadOnly)) throw lexora::InputOutputError("Cannot read the PDF draft: " + file.errorString().toStdString());
    while (!file.atEnd()) {
        // Copied in pieces of at most 1,048,576 bytes, so a large draft is not held in memory
        // whole.
        const QByteArray chunk = file.read(1 << 20);
        if (out.write(chunk) != chunk.size()) throw lexora::InputOutputError("Cannot write the PDF: " + out.errorString().toStdString());
    }
    // Warns once per process, however many documents are written.
    static bool warned = false;
    if (!warned && (!marks.pages.empty())) {
        warned = true;
        lexora::get_logger().warning("This build has no qpdf library: the PDF has no clickable links, outline or emoji text");
    }
#endif
}

}  // namespace casebind::documents
