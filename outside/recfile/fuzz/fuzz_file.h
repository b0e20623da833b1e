// fuzz_file.h: the fuzzer's one temporary file (fuzz_file_linux.cpp).
#pragma once

#include <string>

// A file of this run's own, made at the first call and removed at exit; a memory file
// system is taken where there is one, since the input is rewritten for every run.
const std::string& TempPath();
