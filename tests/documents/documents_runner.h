#pragma once
// Runs casebind-documents in-process with captured streams, under one QGuiApplication with the
// document layer registered, and reads the PDFs it writes with the poppler tools.

#include <QGuiApplication>
#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents/cli.h"
#include "documents/layer.h"
#include "support/platform.h"

namespace casebind::test {

class DocumentsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "casebind_documents_test";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
        casebind::documents::register_document_layer();
    }
    void TearDown() override { delete app_; }

private:
    QGuiApplication* app_ = nullptr;
};

inline ::testing::Environment* const documents_environment =
    ::testing::AddGlobalTestEnvironment(new DocumentsEnvironment);

// The PDFs are read with the poppler tools, programs of the build machine that a Windows build
// run under Wine cannot start with its output captured. A program whose tests read PDFs registers
// this once; there its tests skip (the Windows run reads a transcript the Windows tool wrote).
class PdfReadingEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SKIP_ON_WINDOWS("the poppler tools that read the PDFs are the build machine's programs"); }
};

// The same for one test of a program whose other tests read no PDF.
#define SKIP_WHERE_PDFS_CANNOT_BE_READ() \
    SKIP_ON_WINDOWS("the poppler tools that read the PDFs are the build machine's programs")

struct DocumentsResult {
    int status = 0;
    std::string out;
    std::string err;
};

inline DocumentsResult run_documents(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    std::ostringstream out, err;
    std::istringstream in(stdin_text);
    casebind::cli::CliIo io{out, err, in};
    const int status = casebind::documents::run(args, io);
    return {status, out.str(), err.str()};
}

// Standard output of a poppler tool; fails the test when it cannot run.
inline std::string poppler(const QString& tool, const QStringList& args) {
    QProcess process;
    process.start(tool, args);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << tool.toStdString() << " failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return process.readAllStandardOutput().toStdString();
}

inline QString q(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// The text of each page (pdftotext separates pages with form feeds). With `layout`, the lines
// come strictly top to bottom as they stand on the page, whatever their columns.
inline std::vector<std::string> page_texts(const std::filesystem::path& pdf, bool layout = false) {
    QStringList args{"-enc", "UTF-8", q(pdf), "-"};
    if (layout) args.prepend("-layout");
    const std::string text = poppler("pdftotext", args);
    std::vector<std::string> pages;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\f', start);
        if (end == std::string::npos) end = text.size();
        pages.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pages;
}

// One field of pdfinfo's output ("Page size", "Title", ...); "" when it has none.
inline std::string info_field(const std::string& info, const std::string& field) {
    const std::size_t at = info.find(field + ":");
    if (at == std::string::npos) return {};
    const std::size_t start = info.find_first_not_of(' ', at + field.size() + 1);
    return info.substr(start, info.find('\n', start) - start);
}

inline int page_count(const std::filesystem::path& pdf) {
    const std::string info = poppler("pdfinfo", {q(pdf)});
    const std::size_t at = info.find("Pages:");
    if (at == std::string::npos) return -1;
    return std::stoi(info.substr(at + 6));
}

// Every character but white space (no-break spaces included), so that line breaks a reader
// inserts, and the spaces it gives for other spaces, do not matter.
inline std::string without_space(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
            ++i;
            continue;
        }
        if (!std::isspace(c)) out.push_back(static_cast<char>(c));
    }
    return out;
}

// The pages are of `paper` as pdfinfo names it ("A4", "letter"), and each carries `case_text`.
inline void expect_paper_and_case(const std::filesystem::path& pdf, const std::string& paper, const std::string& case_text) {
    EXPECT_NE(info_field(poppler("pdfinfo", {q(pdf)}), "Page size").find("(" + paper + ")"), std::string::npos) << paper;
    const std::vector<std::string> pages = page_texts(pdf);
    ASSERT_GE(pages.size(), 2u);
    for (std::size_t i = 0; i < pages.size(); ++i)
        EXPECT_NE(without_space(pages[i]).find(without_space(case_text)), std::string::npos) << "page " << i + 1;
}

// Every font pdffonts lists is embedded, and there is at least one.
inline void expect_fonts_embedded(const std::filesystem::path& pdf) {
    std::istringstream lines(poppler("pdffonts", {q(pdf)}));
    std::string header, rule, line;
    std::getline(lines, header);
    std::getline(lines, rule);
    const std::size_t emb = header.find("emb");
    ASSERT_NE(emb, std::string::npos);
    int fonts = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        ++fonts;
        EXPECT_EQ(line.substr(emb, 3), "yes") << line;
    }
    EXPECT_GT(fonts, 0);
}

}  // namespace casebind::test
