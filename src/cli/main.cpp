#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "cli/command.h"
#include "lexora/core/app_logger.h"
#include "lexora/core/os_calls.h"
#include "lexora/core/temp_registry.h"

int main(int argc, char** argv) {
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
    std::vector<std::string> args(argv + 1, argv + argc);
    casebind::cli::CliIo io{std::cout, std::cerr, std::cin, lexora::os::is_terminal(0),
                               lexora::os::is_terminal(2)};
    int status = casebind::cli::run_cli(args, io);
    // Decrypted copies of the user's databases never outlive the tool.
    lexora::remove_registered_temp_files();
    std::cout.flush();
    return status;
}
