#include "client/cli/main.h"

int main(int argc, char** argv) { return zel::cli::Main(argc, argv); }
