// files_internal.h: the platform calls behind MakeDirectoryPath and FileRemove
// (files_linux.cpp, files_win32.cpp). Not part of the library's interface.
#pragma once

#include <string>

namespace base_files {

bool IsDirectory(const char* path);

// Makes one directory; an existing directory (also one that another process has just
// made) counts as made.
bool MakeOne(const std::string& path);

// Removes a file, never a directory.
bool RemoveFile(const char* path);

}  // namespace base_files
