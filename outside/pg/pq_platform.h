// pq_platform.h: what each platform's file gives pq.cpp — libpq opened by the
// platform's loader, and its functions found by name.
#pragma once

#include <string>

namespace pq {

// libpq, opened once; null with the reason in *why when it cannot be.
void* OpenLibrary(std::string* why);
// The address of a function of the opened library; null when it has none of that name.
void* FindFunction(void* library, const char* name);

}  // namespace pq
