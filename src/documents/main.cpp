// casebind-documents: the document layer's command-line entry point.
#include "documents/cli.h"

int main(int argc, char** argv) { return casebind::documents::main(argc, argv); }
