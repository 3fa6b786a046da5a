// The answer to "--help"/"-h" and "--version" that a program gives before anything else starts,
// wherever the option stands on its command line. Owns nothing.
#pragma once

class InfoOption {
public:
    // Writes `usage` for "--help" or "-h", or "<program> <version>" for "--version", on
    // standard output, for the first of them in argv[1..argc). True when one was given: the
    // program then exits with status 0.
    static bool answer(int argc, char** argv, const char* program, const char* usage);
};
