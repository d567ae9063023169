/*
 * Runs the shell's entry without a builder hook and returns its exit code.
 */
#include "quarvel/app/shell.hpp"

int main(int argc, char** argv) { return quarvel::app::main(argc, argv); }
