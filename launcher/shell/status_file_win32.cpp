// status_file_win32.cpp: the status file written whole on Windows: "LAUNCHER.STATUS.new"
// written and closed, then moved over the old file (MoveFileExA replaces it in one
// step). The file takes the permissions of the local data directory.
#include <string>

#include "status_file_internal.h"
#include "win32.h"

namespace {

// The system's text for an error code, without its line end.
std::string SystemText(DWORD error) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                 text, sizeof text, nullptr);
  std::string result(text, n);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
    result.pop_back();
  }
  return result.empty() ? "system error " + std::to_string(error) : result;
}

}  // namespace

void LocalTimeOf(std::time_t at, std::tm* local) { localtime_s(local, &at); }

bool ReplaceStatusFile(const std::string& path, const std::string& text, std::string* failedPath,
                       std::string* cause) {
  const std::string temporary = path + ".new";
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *failedPath = temporary;
    *cause = SystemText(GetLastError());
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size();
  DWORD error = ok ? 0 : GetLastError();
  if (!CloseHandle(file) && ok) {
    ok = false;
    error = GetLastError();
  }
  if (ok && !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ok = false;
    error = GetLastError();
  }
  if (!ok) {
    DeleteFileA(temporary.c_str());
    *failedPath = path;
    *cause = SystemText(error);
  }
  return ok;
}
