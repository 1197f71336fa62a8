/*
 * Turns a command line into a PDF transcript, a verification report or RSMF files, and the outcome
 * into an exit status. The entry point sets up the arguments, Qt, the log and the document layer
 * in a fixed order, then passes the arguments to the dispatcher, which picks a command by its
 * first word and leaves the rest to cli::run_command. The transcript and report commands check
 * their options first, claim the output next and read the source last, so wrong usage or a refused
 * output costs no reading. Failures travel up as exceptions; only warnings and failed checks are
 * reported on the spot.
 */
#include "documents/cli.h"

#include <QGuiApplication>
#include <filesystem>
#include <iostream>
#include <memory>

#include "documents/document_output.h"
#include "documents/fonts.h"
#include "documents/ios_pdf_style.h"
#include "documents/layer.h"
#include "documents/pdf_generator.h"
#include "documents/rsmf_command.h"
#include "documents/source_request.h"
#include "documents/time_zone.h"
#include "documents/transcript.h"
#include "documents/verification.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/errors.h"
#include "lexora/core/json_writer.h"
#include "lexora/core/temp_registry.h"
#include "lexora/core/unicode_space.h"
#include "lexora/core/version.h"
#include "lexora/packages/backup_extractor.h"
#include "lexora/system/os.h"

namespace casebind::documents {

namespace fs = std::filesystem;
using cli::ArgParser;
using cli::CliIo;
using cli::Command;
using cli::UsageError;

namespace {

// Starts the warnings and errors written here, and is handed to cli::run_command as the program's
// name.
constexpr const char* PROGRAM = "casebind-documents";

// The options of every document's pages.
const std::string PAGE_USAGE =
    "  --paper PAPER         letter or a4 (default: letter where the locale measures in inches,\n"
    "                        a4 elsewhere)\n"
    "  --case TEXT           put TEXT (a matter's name or number) in every page's header\n";
// Belongs together with PAGE_USAGE and page_choices: a name added here is accepted by the pdf and
// verification-report parsers, but has no effect until page_choices reads it.
const std::set<std::string> PAGE_OPTIONS{"--paper", "--case"};

// Must stay below PAGE_USAGE. Objects of one source file are initialised in the order they are
// defined, so joining it any earlier would use a string that is not constructed yet.
const std::string PDF_USAGE = std::string(
    "usage: casebind-documents pdf SOURCE --out FILE.pdf [--chat ID]... [--conversation KEY]...\n"
    "                              [--from DATE] [--to DATE] [--style ios|classic] [--owner NAME]\n"
    "                              [--bates PREFIX[:START]] [--timezone ZONE] [--paper letter|a4]\n"
    "                              [--case TEXT] [--allow-missing-glyphs] [--replace]\n"
    "                              [--password-stdin | --password-file FILE]\n"
    "\n"
    "Writes a PDF transcript of conversations of SOURCE: an iPhone backup folder (plain or\n"
    "encrypted), a .casebind package or an Android \"SMS Backup & Restore\" export. Each\n"
    "conversation gets a cover page, then its messages with times, senders, texts, reactions,\n"
    "link previews, pictures and the other attachments with name, type, size and SHA-256.\n"
    "The file is written under a temporary name and renamed when complete; an existing file is\n"
    "kept unless --replace is given, and the source itself is never written over.\n"
    "\n"
    "Options:\n"
    "  --out FILE.pdf        the PDF to write (required)\n"
    ) + SOURCE_CHOICE_USAGE + std::string(
    "  --style STYLE         classic (default) or ios\n"
    "  --owner NAME          the sender name of the owner's messages (default \"Me\")\n"
    "  --bates PREFIX[:START]  stamp PREFIX and a six-digit running number on every page\n"
    "                        (PREFIX: up to 20 characters, no spaces or slashes; START: 1 or\n"
    "                        more, 1 when not given)\n"
    "  --timezone ZONE       show times in ZONE (a zone name such as America/New_York, or a fixed\n"
    "                        offset such as UTC+05:30); --from and --to are read in it too\n"
    "                        instead of the computer's time zone\n") + PAGE_USAGE + std::string(
    "  --allow-missing-glyphs  write characters that no font can draw as empty boxes, listed on\n"
    "                        the cover, instead of refusing\n"
    "  --replace             replace an existing file FILE.pdf\n") + cli::PASSWORD_USAGE;

// The exit status promised in this text is the one run_report derives from report.all_passed; the
// two have to change together.
const std::string REPORT_USAGE =
    "usage: casebind-documents verification-report PACKAGE --out FILE.pdf [--json] [--paper letter|a4]\n"
    "                                              [--case TEXT] [--replace]\n"
    "\n"
    "Checks a .casebind package as 'casebind verify' does and writes a PDF report: the package's\n"
    "SHA-256, every manifest.json field, every member's CRC and SHA-256, and each check with its\n"
    "result. Exit status 0 when every check passed, 1 otherwise.\n"
    "\n"
    "Options:\n"
    "  --out FILE.pdf        the PDF to write (required)\n"
    "  --json                also print the report as one JSON object on standard output\n" +
    PAGE_USAGE +
    "  --replace             replace an existing file FILE.pdf\n";

// Goes to standard output when help was asked for, and to standard error in front of the message
// when the command is absent or unknown.
std::string general_usage() {
    return "usage: casebind-documents [--version] [--help] COMMAND [ARGS...]\n"
           "\n"
           "PDF transcripts of message conversations, verification reports of packages and RSMF files\n"
           "of conversations.\n"
           "\n"
           "Commands:\n"
           "  pdf                 write a PDF transcript of conversations of a backup, package or export\n"
           "  verification-report write a PDF verification report of a package\n"
           "  rsmf                write RSMF 2.0 files of conversations for e-discovery review platforms\n"
           "\n"
           "Run 'casebind-documents COMMAND --help' for a command's options.\n";
}

// The parser must know PAGE_OPTIONS and must have parsed its arguments already. A --case that is
// absent and one made of spaces alone both give an empty case_text.
PageChoices page_choices(const ArgParser& parser) {
    PageChoices pages;
    pages.case_text = std::string(lexora::trim_unicode_space(parser.option("--case").value_or("")));
    // Without --paper the default of PageChoices stays in place. A word that parse_paper does not
    // know is wrong usage, not a reason to fall back to that default.
    if (auto text = parser.option("--paper")) {
        const std::optional<Paper> paper = parse_paper(*text);
        if (!paper) throw UsageError("option '--paper' must be letter or a4, not '" + *text + "'");
        pages.paper = *paper;
    }
    return pages;
}

// The flags start out false and turn true when a font is registered, so this is called after the
// document has been generated; asked too early, it would report fonts nobody had looked for yet.
void warn_missing_fonts(CliIo& io, bool ios) {
    // In the ios style another family can stand in for Roboto: with IOS_FONT_REGISTERED true and
    // Roboto absent nothing is said, while the same state in the classic style gives the warning.
    if (!ROBOTO_FONT_REGISTERED && !(ios && IOS_FONT_REGISTERED))
        io.err << PROGRAM << ": warning: the Roboto font is missing (Debian package " << ROBOTO_PACKAGE
               << "); the text uses a fallback font\n";
    if (!EMOJI_FONT_REGISTERED)
        io.err << PROGRAM << ": warning: the Noto Color Emoji font is missing (Debian package " << EMOJI_PACKAGE
               << "); emoji are written as text\n";
}

// Returns 0 once the document is written; missing fonts and long Bates numbers only warn.
// Everything else that goes wrong leaves as an exception, through with_replace_hint.
int run_pdf(const std::vector<std::string>& args, CliIo& io) {
    // The two lambdas are called on the spot. Each copies a shared password set and extends the
    // copy: first the names that stand alone, then the names that take a value.
    ArgParser parser([] {
        std::set<std::string> flags = cli::PASSWORD_FLAGS;
        flags.insert("--allow-missing-glyphs");
        flags.insert("--replace");
        return flags;
    }(), [] {
        std::set<std::string> options = cli::PASSWORD_OPTIONS;
        options.merge(source_options());
        options.insert({"--out", "--style", "--bates", "--timezone"});
        options.insert(PAGE_OPTIONS.begin(), PAGE_OPTIONS.end());
        return options;
    }());
    parser.parse(args);
    if (parser.positionals().size() != 1) throw UsageError("expected exactly one SOURCE");
    const fs::path out = out_option(parser);
    // Checked here because the code below compares with "ios" alone and takes anything else as
    // classic; a misspelt style would otherwise quietly give the wrong document.
    const std::string style = parser.option("--style").value_or("classic");
    if (style != "classic" && style != "ios") throw UsageError("option '--style' must be ios or classic, not '" + style + "'");

    DocumentOptions options;
    options.owner_name = parser.option("--owner");
    options.allow_missing_glyphs = parser.flag("--allow-missing-glyphs");
    const PageChoices choices = page_choices(parser);
    options.paper = choices.paper;
    options.case_text = choices.case_text;
    // parse_bates leaves its reason in `problem`, which becomes part of the message. Without the
    // option options.bates stays empty, and the check of the last number further down is skipped.
    if (auto text = parser.option("--bates")) {
        std::string problem;
        options.bates = parse_bates(*text, &problem);
        if (!options.bates) throw UsageError("option '--bates' needs PREFIX or PREFIX:START (" + problem + "), not '" + *text + "'");
    }
    // Stays empty unless --timezone is given, because two later steps tell these cases apart: only
    // a named zone makes a ShownTimeZone, while options.zone gets a value either way.
    std::optional<QTimeZone> zone;
    if (auto name = parser.option("--timezone")) {
        zone = time_zone_by_name(*name);
        if (!zone) {
            throw UsageError("option '--timezone' needs an IANA time zone name such as America/New_York, or an offset "
                             "such as UTC+05:30, not '" + *name + "'");
        }
    }
    // Every time, the bounds included, is read and shown in the chosen zone.
    std::optional<lexora::ShownTimeZone> shown;
    // An optional at function level lets the object be made conditionally and still live until the
    // function returns. Declared inside the if, it would be destroyed before the request is built
    // and the transcript read.
    if (zone) shown.emplace(*zone);
    // Has to follow the choice of zone, since --from and --to are read in it: midnight in
    // UTC+05:30 is 18:30 of the day before in UTC, so a bound read too early could take in other
    // messages.
    TranscriptRequest request = source_request(parser);

    // Checked, and its folder tried, before anything of the source is read.
    DocumentOutput output(out, request.source, parser.flag("--replace"));

    // Declared before the transcript and the generator, so it is destroyed after both. If opening
    // fails, `output` goes out of scope without finish() and leaves no file.
    OpenedSource opened(request, parser, io);

    options.zone = zone ? *zone : computer_time_zone();

    // Holds `io` by reference and must not be called after this function returns. The flush shows
    // each line at once, while the step it announces is still running.
    auto progress = [&io](const std::string& message) { io.err << message << "\n" << std::flush; };
    // The backup stays open while the document is drawn: its attachments are read page by page.
    const Transcript transcript = read_transcript(request, progress);
    options.progress = progress;
    // The generator is built from `options`, so every field, progress included, must be set by
    // now. Both styles are used through the base class from here on.
    std::unique_ptr<MessagePDFGenerator> generator = style == "ios" ? std::make_unique<iOSMessagePDFGenerator>(options)
                                                                   : std::make_unique<MessagePDFGenerator>(options);
    // The page count is known only after drawing, which is why the Bates check comes afterwards.
    // This function does not call output.finish() itself; that is left to the generator.
    const int pages = generator->generate(transcript, output);
    // The last number stamped is start + pages - 1: a start of 999998 with 3 pages ends at
    // 1000000, which has seven digits. The document is already written by then, so this warns and
    // does not fail.
    if (options.bates && options.bates->start + pages - 1 > BATES_SIX_DIGITS_END) {
        io.err << PROGRAM << ": warning: the Bates numbers pass " << BATES_SIX_DIGITS_END
               << " and go on with more digits\n";
    }
    warn_missing_fonts(io, style == "ios");
    std::size_t messages = 0;
    for (const auto& c : transcript.conversations) messages += c.messages.size();
    io.err << "Wrote " << pages << (pages == 1 ? " page" : " pages") << " (" << transcript.conversations.size()
           << " conversations, " << messages << " messages)\n";
    // The path goes alone to standard output, apart from the summary, so that a script can take
    // the whole output as the file's name.
    io.out << lexora::os::path_to_utf8(out) << "\n";
    return 0;
}

// A package that fails its checks is a result, not an exception: the report is written and
// announced first, and status 1 follows.
int run_report(const std::vector<std::string>& args, CliIo& io) {
    std::set<std::string> options = PAGE_OPTIONS;
    options.insert("--out");
    ArgParser parser({"--json", "--replace"}, options);
    parser.parse(args);
    if (parser.positionals().size() != 1) throw UsageError("expected one PACKAGE");
    const fs::path out = out_option(parser);
    const fs::path package = lexora::os::utf8_to_path(parser.positionals().front());
    const PageChoices pages = page_choices(parser);
    // Passing the package as the source makes an --out that names the package itself be refused
    // before any check runs.
    DocumentOutput output(out, package, parser.flag("--replace"));
    const VerificationReport report = generate_verification_report(package, output, pages);
    // Printed whether or not the checks passed, so a caller reading the JSON gets the details of a
    // failure too.
    if (parser.flag("--json")) io.out << lexora::to_json_text(verification_report_json(report), -1) << "\n";
    // Counted for the message only; the exit status depends on all_passed.
    std::size_t failed = 0;
    for (const auto& check : report.checks) failed += check.ok ? 0 : 1;
    io.err << "Wrote the verification report " << lexora::os::path_to_utf8(out) << "\n";
    if (!report.all_passed) {
        io.err << PROGRAM << ": error: " << failed << " of " << report.checks.size() << " checks failed\n";
        return 1;
    }
    return 0;
}

// A name already taken, with the way out of it.
template <int (*Run)(const std::vector<std::string>&, CliIo&)>
int with_replace_hint(const std::vector<std::string>& args, CliIo& io) {
    // Run is a template parameter, not an argument, so each instance is a plain function with the
    // signature a Command's handler has.
    try {
        return Run(args, io);
    } catch (const lexora::AlreadyExistsError& e) {
        // Thrown again as the same type, so handlers further up still recognise it. The text
        // becomes, for example, "a.pdf already exists (use --replace to replace it)".
        throw lexora::AlreadyExistsError(std::string(e.what()) + " (use --replace to replace it)");
    }
}

// The static is built on the first call, when PDF_USAGE is already initialised, and the reference
// stays valid until the process ends.
const Command& pdf_command() {
    static const Command command{"pdf", "write a PDF transcript", PDF_USAGE, with_replace_hint<run_pdf>};
    return command;
}
const Command& report_command() {
    static const Command command{"verification-report", "write a package verification report", REPORT_USAGE,
                                 with_replace_hint<run_report>};
    return command;
}

const Command& rsmf_command() {
    static const Command command{"rsmf", "write RSMF files of conversations", RSMF_USAGE, with_replace_hint<run_rsmf>};
    return command;
}

}  // namespace

int run(const std::vector<std::string>& args, CliIo& io) {
    // Returning here also makes args.front() below valid.
    if (args.empty()) {
        io.err << general_usage() << PROGRAM << ": error: no command given\n";
        return 2;
    }
    const std::string& first = args.front();
    if (first == "--version" || first == "-V") {
        io.out << "lexora " << lexora::VERSION << "\n";
        return 0;
    }
    // Only the first argument is looked at: "--help pdf" prints the general text, while "pdf
    // --help" goes on to the command with --help among its arguments.
    if (first == "--help" || first == "-h" || first == "help") {
        io.out << general_usage();
        return 0;
    }
    // Leaves out the command's name, so that the first positional a command sees is its SOURCE or
    // PACKAGE.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (first == "pdf") return cli::run_command(PROGRAM, pdf_command(), rest, io);
    if (first == "verification-report") return cli::run_command(PROGRAM, report_command(), rest, io);
    if (first == "rsmf") return cli::run_command(PROGRAM, rsmf_command(), rest, io);
    io.err << general_usage() << PROGRAM << ": error: unknown command '" << first << "'\n";
    return 2;
}

int main(int argc, char** argv) {
    // Taken before the application object exists: it removes the options it knows as its own,
    // and "--style" is one of them. UTF-8 text, the form every path takes in the tool.
    const std::vector<std::string> args = lexora::os::utf8_arguments(argc, argv);
    // The tool draws documents, never a window.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's own notes (a missing runtime folder, say) go to the log, not between the tool's lines.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        // Qt calls this from its own code, which is not written for exceptions passing through it,
        // so a log that cannot be opened or written must not throw out of here.
        try {
            const std::string text = "Qt: " + message.toStdString();
            if (type == QtDebugMsg || type == QtInfoMsg) {
                lexora::get_logger().debug(text);
            } else {
                lexora::get_logger().warning(text);
            }
        } catch (const std::exception&) {
            // Without a log there is nowhere quiet to put them.
        }
    });
    QGuiApplication app(argc, argv);
    try {
        // Called for its effect alone: a log that cannot be opened ends the tool here with one
        // line and status 1, before a command has begun.
        lexora::get_logger();
    } catch (const std::exception& e) {
        std::cerr << PROGRAM << ": error: " << e.what() << "\n";
        return 1;
    }
    lexora::install_failure_handlers();
    register_document_layer();
    // 0 and 2 are the file descriptors of standard input and standard error.
    CliIo io{std::cout, std::cerr, std::cin, lexora::os::is_terminal(0), lexora::os::is_terminal(2)};
    // Kept in a variable because the clean-up below has to run between the command and the return,
    // whatever the status is.
    const int status = run(args, io);
    // Decrypted copies of the user's databases never outlive the tool.
    lexora::remove_registered_temp_files();
    std::cout.flush();
    return status;
}

}  // namespace casebind::documents
