// pq_linux.cpp: libpq found by the dynamic loader (libpq.so.5, the library's stable
// name) and its functions looked up by name.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "pq.h"

namespace pq {
namespace {

std::mutex loadMutex;
std::atomic<const Api*> loaded{nullptr};
Api table;
std::string failure;

template <class F>
bool Find(void* library, const char* name, F* slot) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) return false;
  *slot = reinterpret_cast<F>(address);
  return true;
}

bool Fill(void* l) {
  return Find(l, "PQconnectdb", &table.connectdb) && Find(l, "PQstatus", &table.status) &&
         Find(l, "PQerrorMessage", &table.errorMessage) && Find(l, "PQfinish", &table.finish) &&
         Find(l, "PQreset", &table.reset) &&
         Find(l, "PQconnectionNeedsPassword", &table.connectionNeedsPassword) &&
         Find(l, "PQconnectionUsedPassword", &table.connectionUsedPassword) &&
         Find(l, "PQtransactionStatus", &table.transactionStatus) && Find(l, "PQexec", &table.exec) &&
         Find(l, "PQexecParams", &table.execParams) && Find(l, "PQresultStatus", &table.resultStatus) &&
         Find(l, "PQresultErrorMessage", &table.resultErrorMessage) &&
         Find(l, "PQresultErrorField", &table.resultErrorField) && Find(l, "PQntuples", &table.ntuples) && Find(l, "PQnfields", &table.nfields) &&
         Find(l, "PQgetvalue", &table.getvalue) && Find(l, "PQgetlength", &table.getlength) &&
         Find(l, "PQgetisnull", &table.getisnull) && Find(l, "PQcmdTuples", &table.cmdTuples) &&
         Find(l, "PQclear", &table.clear) && Find(l, "PQconninfoParse", &table.conninfoParse) &&
         Find(l, "PQconninfoFree", &table.conninfoFree) && Find(l, "PQfreemem", &table.freemem) &&
         Find(l, "PQbackendPID", &table.backendPID);
}

}  // namespace

const Api* Load(std::string* why) {
  if (const Api* api = loaded.load(std::memory_order_acquire)) return api;
  std::lock_guard<std::mutex> lock(loadMutex);
  if (const Api* api = loaded.load(std::memory_order_relaxed)) return api;
  if (failure.empty()) {
    // Kept loaded for the life of the process: connections may outlive any one store.
    void* library = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* said = ::dlerror();
      failure = std::string("libpq cannot be loaded: ") + (said != nullptr ? said : "unknown reason");
    } else if (!Fill(library)) {
      failure = "libpq lacks a function the store needs";
    } else {
      loaded.store(&table, std::memory_order_release);
      return &table;
    }
  }
  if (why != nullptr) *why = failure;
  return nullptr;
}

bool Loaded() { return loaded.load(std::memory_order_acquire) != nullptr; }

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number: this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened > 2) ::close(opened);
  }
}

}  // namespace pq
