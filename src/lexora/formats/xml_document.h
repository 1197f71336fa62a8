#pragma once
// A whole XML file read into memory as a pugixml document, with the well-formedness rules that
// pugixml itself lets pass (undefined entities, bad character references, stray "&" and "<",
// invalid UTF-8 or control characters, duplicate attributes, text or a second element outside the
// root) enforced, so that a damaged file fails instead of being read half right. The rules are
// checked by formats/xml_wellformed before pugixml sees the text; this reader feeds the file to
// it, has pugixml parse the text it passed, and places each fault at its line and column.
//
// One deliberate leniency: phone exports write every character above U+FFFF (every emoji) as two
// character references to UTF-16 surrogates ("&#55357;&#56832;"). Such a pair is read as the one
// character it encodes, and a surrogate reference without its partner as U+FFFD; strictly both are
// not well-formed, but refusing them would refuse almost every real export.
//
// A file too large to hold is read with for_each_root_child instead: the same rules, applied in one
// pass over windows of whole children of the root, so memory follows the largest child, not the
// file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "lexora/core/errors.h"

namespace lexora {

// The file is not well-formed XML. The message names the file, says what is wrong and where.
class XmlParseError : public InvalidValueError {
public:
    XmlParseError(const std::string& message, std::size_t line, std::size_t column)
        : InvalidValueError(message), line_(line), column_(column) {}
    const char* kind() const noexcept override { return "ParseError"; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }  // in bytes, 1-based

private:
    std::size_t line_;
    std::size_t column_;
};

class XmlDocument {
public:
    // Throws FileNotFoundError when the file is missing, InputOutputError when it cannot be read,
    // XmlParseError when it is not well-formed UTF-8 XML.
    static XmlDocument load_file(const std::filesystem::path& path);
    // The same rules for text in memory; `name` stands for the file in error messages.
    static XmlDocument load_text(std::string_view text, const std::string& name);

    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
    ~XmlDocument();

    // The root element.
    pugi::xml_node root() const { return document_.document_element(); }

    // Consumes the document and gives the text of one value in it (`value` as pugixml gives an
    // attribute's or a node's value). A long value of a document read by XmlChildFile takes over
    // the document's memory instead of being copied, so that a text of a quarter gigabyte is never
    // held twice.
    static std::string take_value(XmlDocument&& document, const char* value);

private:
    friend class XmlChildFile;
    struct Storage;
    // The same rules for text that the document may keep and rewrite.
    static XmlDocument adopt_text(std::string text, const std::string& name);
    XmlDocument(std::unique_ptr<Storage> storage, const std::string& name);

    // The document points into this text (it is parsed in place), so it is declared first.
    std::unique_ptr<Storage> storage_;
    pugi::xml_document document_;
};

// Where a child of the root stands in its file, in bytes as the file holds them.
struct XmlSpan {
    std::uint64_t offset = 0;  // of its "<"
    std::uint64_t length = 0;  // through its closing ">"
};

// Calls `visit` for each element child of the root of the file, in document order, with its place
// in the file; the node lives until `visit` returns. Throws like XmlDocument::load_file; a file
// that is not well-formed throws XmlParseError at its first fault, after every child before the
// fault has been visited.
void for_each_root_child(const std::filesystem::path& path,
                         const std::function<void(const pugi::xml_node& child, const XmlSpan& span)>& visit);

namespace detail {
// The same, reading `read_size` bytes at a time (at least), so that tests can cut the file anywhere.
void for_each_root_child(const std::filesystem::path& path,
                         const std::function<void(const pugi::xml_node& child, const XmlSpan& span)>& visit,
                         std::size_t read_size);
}  // namespace detail

// A file opened to read single children of its root again, from the places for_each_root_child
// gave, each as a document of its own whose root is that child.
class XmlChildFile {
public:
    explicit XmlChildFile(const std::filesystem::path& path);  // throws like XmlDocument::load_file
    XmlChildFile(const XmlChildFile&) = delete;
    XmlChildFile& operator=(const XmlChildFile&) = delete;
    ~XmlChildFile();

    // Throws InputOutputError when the bytes there can no longer be read or are no element.
    XmlDocument read(const XmlSpan& span) const;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::string name_;
};

}  // namespace lexora
