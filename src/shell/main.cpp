/*
 * Program entry: passes the command line to start_program and returns its exit status.
 */
#include "shell/start.h"

int main(int argc, char** argv) { return velna::shell::start_program(argc, argv); }
