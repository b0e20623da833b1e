// The platform's library entry notifications on Linux: the loader runs the
// constructor when the library is attached to a process and the destructor when it is
// unloaded (or the process ends).
#include "win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

__attribute__((constructor)) void ProcessAttach() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void ProcessDetach() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }

}  // namespace
