#pragma once
// casebind-documents: PDF transcripts of the conversations of a backup, a package or an Android
// export, and verification reports of packages. Conventions as the casebind tool's: results on
// standard output, messages and progress on standard error, exit status 0, 1 on a failure
// ("casebind-documents: error: ..."), 2 on wrong usage.

#include <string>
#include <vector>

#include "cli_support/arguments.h"

namespace casebind::documents {

// The tool with its arguments (without the program name); returns the exit status. Needs a
// QGuiApplication.
int run(const std::vector<std::string>& args, cli::CliIo& io);

// The program's entry point: makes the application object (offscreen: the tool shows no
// window), opens the log, registers the document layer with the library root and runs the tool.
int main(int argc, char** argv);

}  // namespace casebind::documents
