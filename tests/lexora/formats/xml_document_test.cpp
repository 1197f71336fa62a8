/*
 * Exercises XML reading that repairs surrogate-pair character references, rejects markup that is
 * not well-formed, and reports faults by line and column of the original bytes. Two shared tables,
 * accepted and rejected texts, feed both the direct tests and a comparison of whole-document
 * loading with reading one root child at a time. For that comparison, each reader's result is
 * flattened to a string holding either the children or the error message, so a plain equality
 * check covers content, wording and position. The remaining tests cover cost, size limits, file
 * errors, and taking a value out of a document.
 */
#include "lexora/formats/xml_document.h"

#include <algorithm>
#include <ranges>

#include <gtest/gtest.h>

#include "lexora/formats/xml_wellformed.h"
#include "support/fixtures.h"
#include "support/resource_bound.h"

namespace {

using lexora::XmlDocument;
using lexora::XmlParseError;

const char* kGrinning = "\xF0\x9F\x98\x80";  // U+1F600
const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// 55357 is 0xD83D and 56832 is 0xDE00, so the pair stands for 0x10000 + (0x3D << 10) + 0x200 =
// U+1F600. Decimal and hexadecimal references are both tried, in attributes and in element text.
TEST(XmlDocument, SurrogatePairReferencesReadAsOneCharacter) {
    const XmlDocument doc = XmlDocument::load_text(
        "<r><sms body='hi &#55357;&#56832;!' contact_name='&#xD83D;&#xDE00;Ann'/><t>&#55357;&#56832;</t></r>", "t.xml");
    const pugi::xml_node sms = doc.root().child("sms");
    EXPECT_EQ(std::string(sms.attribute("body").value()), std::string("hi ") + kGrinning + "!");
    EXPECT_EQ(std::string(sms.attribute("contact_name").value()), std::string(kGrinning) + "Ann");
    EXPECT_EQ(std::string(doc.root().child_value("t")), kGrinning);
}

TEST(XmlDocument, LoneSurrogatesBecomeReplacementCharacters) {
    struct Case {
        const char* body;
        std::string expected;
    };
    // A high half joins only with a low half directly after it; any other half becomes one U+FFFD
    // of its own. In the last row the first high half is replaced, and the second still pairs with
    // the low half that follows.
    const Case cases[] = {
        {"a&#55357;b", std::string("a") + kReplacement + "b"},                      // high alone
        {"a&#56832;b", std::string("a") + kReplacement + "b"},                      // low alone
        {"&#55357;&#65;", std::string(kReplacement) + "A"},                         // high, then no low
        {"&#55357; &#56832;", std::string(kReplacement) + " " + kReplacement},     // not adjacent
        {"&#56832;&#55357;", std::string(kReplacement) + kReplacement},            // wrong order
        {"&#55357;&#55357;&#56832;", std::string(kReplacement) + kGrinning},       // high, then a pair
    };
    for (const auto& c : cases) {
        const XmlDocument doc = XmlDocument::load_text(std::string("<r><sms body='") + c.body + "'/></r>", "t.xml");
        EXPECT_EQ(std::string(doc.root().child("sms").attribute("body").value()), c.expected) << c.body;
    }
}

TEST(XmlDocument, MendsKeepEverythingAroundThemInPlace) {
    // Many pairs among other references, markup and long values: the text is compacted as it is
    // read, so every later byte must still land where it belongs.
    std::string xml = "<r>";
    std::string expected_body;
    // Each pair shrinks from 16 bytes of references to 4 bytes of UTF-8, so the shift grows with
    // every element, while the run of i letters varies the distance between pairs.
    for (int i = 0; i < 200; ++i) {
        xml += "<sms n='" + std::to_string(i) + "' body='x&#55357;&#56832;&amp;&#10;" + std::string(i, 'q') +
               "&#xD83D;&#xDE00;'/>\n<!-- & < -->";
    }
    xml += "</r>";
    const XmlDocument doc = XmlDocument::load_text(xml, "t.xml");
    int i = 0;
    // The comments between elements hold a bare '&' and '<' and must be neither mended nor counted
    // as children.
    for (const pugi::xml_node sms : doc.root().children("sms")) {
        EXPECT_EQ(sms.attribute("n").as_int(), i);
        EXPECT_EQ(std::string(sms.attribute("body").value()),
                  std::string("x") + kGrinning + "&\n" + std::string(i, 'q') + kGrinning);
        ++i;
    }
    EXPECT_EQ(i, 200);
}

// '&' and '<' are plain characters inside comments, CDATA sections and processing instructions,
// and '>' and ']]>' are legal in attribute values. A check that scanned for these characters
// without knowing the context would reject these texts. ReadingByWindowsAgreesWithReadingWhole
// reads the table too, so a new row is tested both ways.
const char* const kWellFormed[] = {
    "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><r/>",
    "<?xml-stylesheet type=\"text/xsl\" href=\"a&b.xsl\"?><r/>",
    "<!DOCTYPE r [<!-- a & b --><!ELEMENT r ANY>]><r/>",
    "<r><!-- a & b < c --><![CDATA[ & < ]]>&lt;&gt;&amp;&quot;&apos;&#9;&#x10FFFF;</r>",
    "<r a='x > y' b=\"it's\"/>\n\n",
    "<r a='&#13;&#10;'>tab\there</r>",
    "<r a=']]>'><?pi-1.x data ?></r>",
    "<smses count='3'>\n <sms body='a &#55357;&#56832; b' n='1'/>\n <!-- c --> <mms><parts><part text='&#xD83D;&#xDE00;x'/>"
    "</parts></mms>text &amp; more<sms/><![CDATA[<x>]]></smses>\n<!-- end --><?pi?>\n",
};

struct Malformed {
    std::string text;
    const char* message_part;
};
// The numeric rows sit on limits: 1114112 is 0x110000, one past the last code point U+10FFFF, and
// the twenty-digit number does not fit in 64 bits, so it must not wrap round to a valid character.
// Rows are also read by windows, where the whole message has to match, not just the part given
// here.
const Malformed kMalformed[] = {
    {"<r a='&foo;'/>", "undefined entity '&foo;'"},
    {"<r>fish & chips</r>", "'&' that starts no entity"},
    {"<r a='&#0;'/>", "reference to invalid character"},
    {"<r>&#xFFFE;</r>", "reference to invalid character"},
    {"<r>&#1114112;</r>", "reference to invalid character"},
    {"<r>&#99999999999999999999;</r>", "reference to invalid character"},
    {"<r>&#12</r>", "malformed character reference"},
    {"<r>&#x;</r>", "malformed character reference"},
    {"<r a='1<2'/>", "'<' is not allowed in an attribute value"},
    {"<r a='1' a='2'/>", "duplicate attribute 'a'"},
    {"<r a='&#55357;&#56832;' b='1' a='2'/>", "duplicate attribute 'a'"},  // after a mend moved the tag
    {"<r a = '1' b='2' a = \"3\"/>", "duplicate attribute 'a'"},
    {"<r/>junk", "text after the root element"},
    {"junk<r/>", "text before the root element"},
    {"<r/><s/>", "a second element after the root element"},
    {"<r>\x01</r>", "character U+0001 is not allowed"},
    {"<r>\xC3\x28</r>", "invalid UTF-8"},
    {"<r>\xED\xA0\xBD</r>", "invalid UTF-8"},  // a surrogate encoded directly
    {"<r>\xEF\xBF\xBF</r>", "character U+FFFF is not allowed"},
    {"<?xml version='1.0' encoding='ISO-8859-1'?><r/>", "encoding 'iso-8859-1' is not supported"},
    {"", "no root element"},
    {"<r><s></r>", "Start-end tags mismatch"},
    {"<r><s/>", "unexpected end of file: element <r> is not closed"},
    {"<r><!-- open", "comment not closed"},
    {"<r><!-- a -- b --></r>", "'--' inside a comment"},
    {"<r>a ]]> b</r>", "']]>' in text"},
    {"<?xml version='1.0'?>\n<?xml version='1.0'?><r/>", "XML declaration not at the start of the file"},
    {"<?xml version=1.0?><r/>", "malformed XML declaration"},
    {"<?xml encoding='UTF-8'?><r/>", "malformed XML declaration"},
    {"<?xml version='1.0' standalone='maybe'?><r/>", "standalone must be 'yes' or 'no'"},
    {"<?xml/ version='1.0'?><r/>", "malformed processing instruction"},
    {"<r><?1pi x?></r>", "malformed processing instruction"},
    {"<r><a/><b></c></r>", "Start-end tags mismatch"},
    {"<r><a/></b>", "Start-end tags mismatch"},
    {"<r><a/><!DOCTYPE r></r>", "document type declaration inside or after the root element"},
    {"<r><a b='&#55357;&#56832;' c=1/></r>", "Error parsing element attribute"},
    {"<r><a>\n<b x='&#55357;&#56832;&#55357;&#56832;' 1y='2'/></a></r>", "Error parsing"},
    {"<r><a><b/>", "unexpected end of file: element <r> is not closed"},
    {"<r a='1'", "Error parsing"},
    {"<!-- only a comment -->", "no root element"},
};

TEST(XmlDocument, AcceptsWellFormedMarkupThatLooksSuspicious) {
    // The text is streamed after the check, so a failure shows which row was refused.
    for (const char* text : kWellFormed) EXPECT_NO_THROW(XmlDocument::load_text(text, "t.xml")) << text;
}

TEST(XmlDocument, EverythingElseThatIsNotWellFormedFails) {
    for (const auto& c : kMalformed) {
        try {
            XmlDocument::load_text(c.text, "bad.xml");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const XmlParseError& e) {
            // The message must name the file passed to load_text as well as the fault; only a
            // fragment of the fault is compared, so line and column are left to other tests.
            const std::string message = e.what();
            EXPECT_NE(message.find("XML file 'bad.xml' is not well-formed"), std::string::npos) << message;
            EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        }
    }
}

// What a reader makes of a file: the children of the root with their attributes, or the failure.
std::string describe_child(const pugi::xml_node& child) {
    // `<mms n='1'><parts><part text='x'/></parts></mms>` becomes "mms n=1 <parts > <part x>" and a
    // line end. Of nested elements only the name and the `text` attribute are kept, so a
    // difference in their other attributes would go unnoticed.
    std::string text = child.name();
    for (const pugi::xml_attribute attribute : child.attributes()) text += std::string(" ") + attribute.name() + "=" + attribute.value();
    for (const pugi::xml_node part : child.select_nodes(".//*")  // nested elements too
                                         | std::views::transform([](const pugi::xpath_node& n) { return n.node(); }))
        text += " <" + std::string(part.name()) + " " + part.attribute("text").value() + ">";
    return text + "\n";
}

// The failure is returned as a string like the success, so that two readers can be compared with
// one equality check. Comments and text between the root's children are skipped, because the other
// reader's outcome has to list the same nodes.
std::string document_outcome(const std::string& text, const std::string& name) {
    try {
        const XmlDocument doc = XmlDocument::load_text(text, name);
        std::string outcome;
        for (const pugi::xml_node child : doc.root().children())
            if (child.type() == pugi::node_element) outcome += describe_child(child);
        return outcome;
    } catch (const XmlParseError& e) {
        return e.what();
    }
}

// `text` must be exactly what the file at `path` holds, since the spans are used as offsets into
// it. When reading fails, children already collected are dropped and only the message is returned,
// which is also what document_outcome does.
std::string stream_outcome(const std::filesystem::path& path, const std::string& text, std::size_t read_size) {
    std::string outcome;
    try {
        lexora::detail::for_each_root_child(
            path,
            [&](const pugi::xml_node& child, const lexora::XmlSpan& span) {
                // The span counts bytes of the file before any mending, so cutting it out of the
                // raw text has to give the child's own markup, from its "<name" to its closing
                // '>'.
                const std::string markup = text.substr(span.offset, span.length);
                // Searching backwards from position 0 can match only at the start, which makes
                // this a prefix test.
                EXPECT_EQ(markup.rfind("<" + std::string(child.name()), 0), 0u) << markup;
                EXPECT_EQ(markup.back(), '>') << markup;
                outcome += describe_child(child);
            },
            read_size);
        return outcome;
    } catch (const XmlParseError& e) {
        return e.what();
    }
}

// Read a window at a time, cut anywhere (down to one byte per read), a file gives the same
// children, or fails with the same message at the same line and column, as read whole.
TEST(XmlDocument, ReadingByWindowsAgreesWithReadingWhole) {
    casebind::test::TempDir dir;
    const auto path = dir / "export.xml";
    std::vector<std::string> texts(std::begin(kWellFormed), std::end(kWellFormed));
    for (const auto& c : kMalformed) texts.push_back(c.text);
    for (const std::string& text : texts) {
        casebind::test::write_file(path, text);
        // The path serves as the document name because error messages contain it; with another
        // name the two failures could never be equal.
        const std::string whole = document_outcome(text, path.string());
        // One byte per read puts a cut inside every reference, tag and UTF-8 sequence, while 1 <<
        // 20 bytes takes each of these texts in a single read.
        for (const std::size_t read_size : {1, 2, 3, 7, 64, 1 << 20})
            EXPECT_EQ(stream_outcome(path, text, read_size), whole) << text << " read " << read_size << " bytes at a time";
    }
}

// Where mends shorten a line before the fault, the column still counts the file's own bytes.
TEST(XmlDocument, ColumnsCountTheFileBytesBeforeMends) {
    const std::string text = "<r>\n<b x='&#55357;&#56832;' y='&bad;'/></r>";
    try {
        XmlDocument::load_text(text, "x.xml");
        FAIL();
    } catch (const XmlParseError& e) {
        EXPECT_EQ(e.line(), 2u);
        // The line end is the byte before column 1, so the difference is already counted from one.
        // Here that is column 28; counting after the mend, which saves 12 bytes, would give 16.
        EXPECT_EQ(e.column(), text.find("&bad;") - text.find('\n'));
    }
}

// The parser decodes references and rewrites line ends and white space in values as it goes; a
// fault it finds is still placed by the file's own lines and bytes, whole or by windows.
TEST(XmlDocument, FaultsFoundByTheParserArePlacedInTheFile) {
    // Each text fails at the attribute name `1y`, which may not start with a digit. Before it come
    // references to line feeds, CRLF line ends or a mended pair, each of which would shift a
    // position worked out from the decoded text.
    const std::string texts[] = {
        "<r>\n<a x='1&#10;2&#10;3&#xA;4'/>\n<b 1y='2'/></r>",
        "<r>\r\n<a x='1\r\n2\n3'>t&#10;&#10;</a>\r\n<b x='&#55357;&#56832;' 1y='2'/></r>",
        "<r a='&#10;&#10;'>\n<b 1y='2'/></r>",
    };
    casebind::test::TempDir dir;
    const auto path = dir / "x.xml";
    for (const std::string& text : texts) {
        const std::size_t at = text.find("1y");
        const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
        const std::size_t column = at - text.rfind('\n', at);
        try {
            XmlDocument::load_text(text, "x.xml");
            ADD_FAILURE() << text;
        } catch (const XmlParseError& e) {
            EXPECT_EQ(e.line(), line) << text;
            EXPECT_EQ(e.column(), column) << text;
        }
        casebind::test::write_file(path, text);
        EXPECT_THROW(XmlDocument::load_file(path), XmlParseError);
        const std::string expected = "(line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
        for (const std::size_t read_size : {1, 5, 1 << 20}) {
            // A fault makes stream_outcome return the message, so the position is looked for in
            // its text.
            const std::string outcome = stream_outcome(path, text, read_size);
            EXPECT_NE(outcome.find(expected), std::string::npos) << outcome << " read " << read_size;
        }
    }
}

// Each attribute name is checked against the tag's others at once: a crafted element of a hundred
// thousand attributes costs a moment, not minutes, and a duplicate among them is still found.
TEST(XmlDocument, ManyAttributesOnOneElementAreCheckedInLinearTime) {
    // The tag is left open on purpose: closing it gives the valid document, and adding one more
    // attribute first gives the duplicate.
    std::string text = "<r";
    for (int i = 0; i < 100'000; ++i) text += " a" + std::to_string(i) + "=''";
    const casebind::test::ResourceCost cost =
        casebind::test::measure_cost([&] { XmlDocument::load_text(text + "/>", "many.xml"); });
    // Comparing every pair of names would take about five billion comparisons, far beyond this
    // bound. CPU time is used, not elapsed time, so waiting for other processes does not count.
    EXPECT_LT(cost.cpu_seconds, 0.5);
    // One repeats the last name and one an early name, so a check against only the neighbouring
    // attributes would miss the second.
    for (const char* repeated : {" a99999=''", " a3=''"}) {
        try {
            XmlDocument::load_text(text + repeated + "/>", "many.xml");
            ADD_FAILURE() << "the duplicate" << repeated << " was let through";
        } catch (const XmlParseError& e) {
            // For " a3=''" the '=' is at index 3, so the name is the two characters from index 1,
            // "a3".
            EXPECT_NE(std::string(e.what()).find("duplicate attribute '" + std::string(repeated).substr(1, std::string(repeated).find('=') - 1) + "'"),
                      std::string::npos)
                << e.what();
            // The document is one line. The added attribute begins with a space at offset
            // text.size(), so its name is one byte further on, and columns count from one.
            EXPECT_EQ(e.column(), text.size() + 2);
        }
    }
}

// A value over the limit is refused at its element, also when it is still being read.
TEST(XmlDocument, AttributeValueOverTheLimitIsRefusedAtItsElement) {
    // The limit is inclusive: a value of 1000 bytes passes and one of 1001 is refused. The object
    // has to live as long as the files are read.
    const lexora::xml::detail::AttributeLimitForTests limit(1000);
    casebind::test::TempDir dir;
    // With 64 bytes per read a long value arrives in many pieces, so the limit has to act before
    // its closing quote is seen; with 1 << 20 the whole file is there at once.
    for (std::size_t read_size : {std::size_t{64}, std::size_t{1} << 20}) {
        SCOPED_TRACE(read_size);
        for (std::size_t size : {std::size_t{1000}, std::size_t{1001}, std::size_t{5000}}) {
            const auto path = dir / "values.xml";
            casebind::test::write_file(path, "<r>\n <a v='x'/>\n  <b n='1' v='" + std::string(size, 'x') + "'/>\n</r>\n");
            std::size_t visited = 0;
            try {
                lexora::detail::for_each_root_child(path, [&](const pugi::xml_node&, const lexora::XmlSpan&) { ++visited; },
                                                    read_size);
                // Reached only when nothing was thrown, which is right for the size at the limit
                // and for no other.
                EXPECT_EQ(size, 1000u) << "a value of " << size << " bytes was read";
                EXPECT_EQ(visited, 2u);
            } catch (const XmlParseError& e) {
                EXPECT_GT(size, 1000u) << e.what();
                // The position is that of `<b`, on the third line after two spaces, and not that
                // of the value or of the point where reading stopped.
                EXPECT_EQ(e.line(), 3u);
                EXPECT_EQ(e.column(), 3u);
                EXPECT_NE(std::string(e.what()).find("attribute value longer than 1000 bytes"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(XmlDocument, ErrorsSayWhere) {
    try {
        XmlDocument::load_text("<r>\n  <sms body='&#55357;&#56832;'/>\n  <sms body='&bogus;'/>\n</r>", "x.xml");
        FAIL();
    } catch (const XmlParseError& e) {
        EXPECT_EQ(e.line(), 3u);
        // Two spaces, `<sms ` and `body='` take 13 bytes, so the '&' is at column 14. The mend on
        // the line before must not move it.
        EXPECT_EQ(e.column(), 14u);
        EXPECT_NE(std::string(e.what()).find("(line 3, column 14)"), std::string::npos) << e.what();
    }
}

TEST(XmlDocument, TruncatedRealExportFailsNamingTheFile) {
    SKIP_WITHOUT_SHARED_FIXTURE(path, "android/sms_and_mms.xml");
    try {
        XmlDocument::load_file(path);
        FAIL() << "a truncated export was accepted";
    } catch (const XmlParseError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        // The outermost open element is the one reported, even if the cut lies deep inside a
        // message.
        EXPECT_NE(message.find("unexpected end of file: element <smses> is not closed"), std::string::npos) << message;
    }
}

TEST(XmlDocument, MendingNeverChangesTheFile) {
    casebind::test::TempDir dir;
    const auto path = dir / "export.xml";
    std::string text = "<smses>";
    for (int i = 0; i < 5000; ++i) text += "<sms body='&#55357;&#56832; " + std::to_string(i) + "'/>";
    text += "</smses>";
    casebind::test::write_file(path, text);
    // Noted before loading, so that even a rewrite with identical bytes would show.
    const auto modified = std::filesystem::last_write_time(path);
    {
        // The enclosing block ends the document's life before the file is compared, so a change
        // written back on release would be caught as well.
        const XmlDocument doc = XmlDocument::load_file(path);
        EXPECT_EQ(std::string(doc.root().last_child().attribute("body").value()), std::string(kGrinning) + " 4999");
    }
    EXPECT_EQ(casebind::test::read_file(path), text);
    EXPECT_EQ(std::filesystem::last_write_time(path), modified);
}

TEST(XmlDocument, TakenValueIsTheDecodedValueAndALongOneIsNotCopied) {
    casebind::test::TempDir dir;
    const auto path = dir / "export.xml";
    std::string long_body, decoded;
    // Each turn adds 29 bytes of markup that decode to 13, so the value is 104,000 bytes long once
    // read.
    for (int i = 0; i < 8000; ++i) {
        long_body += "a &amp; b &#55357;&#56832; c ";
        decoded += std::string("a & b ") + kGrinning + " c ";
    }
    casebind::test::write_file(path, "<smses><sms address=\"1\" body=\"" + long_body + "\"/><sms address=\"22\" body=\"hi\"/></smses>");
    std::vector<lexora::XmlSpan> spans;
    // Only the spans are kept; the nodes belong to the reader, and the children are read again
    // from the file below.
    lexora::for_each_root_child(path, [&](const pugi::xml_node&, const lexora::XmlSpan& span) { spans.push_back(span); });
    ASSERT_EQ(spans.size(), 2u);
    const lexora::XmlChildFile file(path);

    XmlDocument first = file.read(spans[0]);
    const char* buffer = first.root().name() - 1;  // the child's own "<" starts its text
    // The pointer must be fetched before the document is handed over, and it has to point into
    // that same document.
    const char* body = first.root().attribute("body").value();
    const std::string taken = XmlDocument::take_value(std::move(first), body);
    EXPECT_EQ(taken, decoded);
    // The value started further along in this buffer, after the tag and the address, so equal
    // addresses mean that it was shifted to the front and the memory itself passed to the string.
    EXPECT_EQ(taken.data(), buffer);  // the document's memory, not a copy of it

    XmlDocument second = file.read(spans[1]);
    // This node is used again after the call, which works only because the document keeps its
    // memory when the value is short.
    const pugi::xml_node sms = second.root();
    EXPECT_EQ(XmlDocument::take_value(std::move(second), sms.attribute("body").value()), "hi");
    EXPECT_EQ(std::string(sms.attribute("address").value()), "22");  // a short value leaves the document whole
}

TEST(XmlDocument, MissingFileIsFileNotFound) {
    casebind::test::TempDir dir;
    EXPECT_THROW(XmlDocument::load_file(dir / "absent.xml"), lexora::FileNotFoundError);
    // A folder exists but cannot be read as a file, so it is reported as a read error and not as a
    // missing file.
    EXPECT_THROW(XmlDocument::load_file(dir.path()), lexora::InputOutputError);
}

}  // namespace
