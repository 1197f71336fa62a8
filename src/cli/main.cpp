#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "cli/command.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/interrupts.h"
#include "lexora/core/private_home.h"
#include "lexora/core/temp_registry.h"
#include "lexora/system/os.h"

int main(int argc, char** argv) {
    // Before any thread starts: an interrupt removes every decrypted copy before the process ends,
    // and what a killed or crashed run left behind goes now.
    lexora::install_interrupt_handling();
    lexora::remove_abandoned_private_homes();
    // Qt's image and network classes want an application object; the tool shows no window.
    QCoreApplication app(argc, argv);
    // The tool writes the same log as the window; without it, it does not start.
    try {
        lexora::get_logger();
    } catch (const std::exception& e) {
        std::cerr << "casebind: error: " << e.what() << "\n";
        return 1;
    }
    lexora::install_failure_handlers();
    // UTF-8 text, the form every path takes in the tool.
    std::vector<std::string> args = lexora::os::utf8_arguments(argc, argv);
    casebind::cli::CliIo io{std::cout, std::cerr, std::cin, lexora::os::is_terminal(0),
                               lexora::os::is_terminal(2), lexora::os::terminal_columns(2)};
    int status = casebind::cli::run_cli(args, io);
    // A build cancelled by SIGINT or SIGTERM ends with the signal's status, as the interrupt does.
    if (int interrupted = lexora::interrupt_exit_code()) status = interrupted;
    // Decrypted copies of the user's databases never outlive the tool.
    lexora::remove_registered_temp_files();
    lexora::remove_private_home();
    // Output that never arrived (a full disk, a closed pipe) must not pass for a result.
    std::cout.flush();
    const bool lost = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (lost) {
        std::cerr << "casebind: error: Cannot write to standard output\n";
        if (status == 0) status = 1;
    }
    return status;
}
