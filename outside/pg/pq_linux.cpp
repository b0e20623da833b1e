// pq_linux.cpp: libpq found by the dynamic loader (libpq.so.5, the library's stable
// name); a closed standard descriptor kept from becoming a connection's socket.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "pq.h"
#include "pq_platform.h"

namespace pq {

void* OpenLibrary(std::string* why) {
  void* library = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* said = ::dlerror();
    *why = std::string("libpq cannot be loaded: ") + (said != nullptr ? said : "unknown reason");
  }
  return library;
}

void* FindFunction(void* library, const char* name) { return ::dlsym(library, name); }

void* FindLoadedFunction(const char* library, const char* name) {
  void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* function = ::dlsym(handle, name);
  // The reference NOLOAD took is given back; whoever loaded it keeps it loaded.
  ::dlclose(handle);
  return function;
}

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number: this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened > 2) ::close(opened);
  }
}

}  // namespace pq
