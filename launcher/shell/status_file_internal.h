// status_file_internal.h: what of the status file each platform does its own way: the
// local time of a moment, and writing the file whole in place of the old one.
#pragma once

#include <ctime>
#include <string>

// The local time of `at`, by the platform's thread-safe conversion.
void LocalTimeOf(std::time_t at, std::tm* local);

// Writes `text` under path + ".new" and renames that over `path`. False when a step
// fails: *failedPath is the file it failed on and *cause the system's reason; the
// temporary is removed then.
bool ReplaceStatusFile(const std::string& path, const std::string& text, std::string* failedPath,
                       std::string* cause);
