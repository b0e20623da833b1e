// message.cpp: ShowResourceMessage, the message box whose caption and text come from
// the program's string table.
#include <stdarg.h>
#include <stdio.h>

#include "base.h"
#include "util.h"

namespace {

constexpr int kCaptionBuffer = 256;
constexpr int kTextBuffer = 1024;

// Loads a string; a missing one becomes "[string <id>]". True when it was found.
bool LoadOrName(HINSTANCE module, UINT id, char* buffer, int size) {
  if (LoadStringA(module, id, buffer, size) > 0) return true;
  snprintf(buffer, static_cast<size_t>(size), "[string %u]", id);
  return false;
}

}  // namespace

extern "C" int ShowResourceMessage(HINSTANCE module, uint16_t flag, UINT captionId, UINT textId, ...) {
  char caption[kCaptionBuffer];
  char format[kTextBuffer];
  char text[kTextBuffer];
  LoadOrName(module, captionId, caption, kCaptionBuffer);
  if (LoadOrName(module, textId, format, kTextBuffer)) {
    va_list args;
    va_start(args, textId);
    int written = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (written < 0) text[0] = '\0';
    // vsnprintf cuts by bytes; keep only whole characters.
    text[CharBoundaryPrefix(text, sizeof(text) - 1)] = '\0';
  } else {
    snprintf(text, sizeof(text), "%s", format);
  }
  UINT type = MB_OK | (flag != 0 ? MB_ICONSTOP : MB_ICONINFORMATION);
  return MessageBoxA(GetActiveWindow(), text, caption, type);
}
