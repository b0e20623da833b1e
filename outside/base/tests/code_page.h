// code_page.h: test helper that sets the layer's ANSI code page for one test and puts
// UTF-8 back afterwards.
#pragma once

#include "win32_linux.h"

class ScopedCodePage {
 public:
  explicit ScopedCodePage(UINT ansi) { W32_SetCodePages(ansi, ansi); }
  ~ScopedCodePage() { W32_SetCodePages(CP_UTF8, CP_UTF8); }
  ScopedCodePage(const ScopedCodePage&) = delete;
  ScopedCodePage& operator=(const ScopedCodePage&) = delete;
};
