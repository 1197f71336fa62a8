#pragma once
// A whole XML file read into memory as a pugixml document, with the well-formedness rules that
// pugixml itself lets pass (undefined entities, bad character references, stray "&" and "<",
// invalid UTF-8 or control characters, duplicate attributes, text or a second element outside the
// root) enforced, so that a damaged file fails instead of being read half right.
//
// One deliberate leniency: phone exports write every character above U+FFFF (every emoji) as two
// character references to UTF-16 surrogates ("&#55357;&#56832;"). Such a pair is read as the one
// character it encodes, and a surrogate reference without its partner as U+FFFD; strictly both are
// not well-formed, but refusing them would refuse almost every real export.

#include <cstddef>
#include <filesystem>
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

private:
    struct Storage;
    XmlDocument(std::unique_ptr<Storage> storage, const std::string& name);

    // The document points into this text (it is parsed in place), so it is declared first.
    std::unique_ptr<Storage> storage_;
    pugi::xml_document document_;
};

}  // namespace lexora
