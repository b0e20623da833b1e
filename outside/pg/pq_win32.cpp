// pq_win32.cpp: libpq found by the system's search for LIBPQ.DLL (as PostgreSQL's
// Windows installers ship it) and its functions looked up by name.
#include <atomic>
#include <mutex>

#include "pq.h"
#include "win32.h"

namespace pq {
namespace {

std::mutex loadMutex;
std::atomic<const Api*> loaded{nullptr};
Api table;
std::string failure;

template <class F>
bool Find(HMODULE library, const char* name, F* slot) {
  FARPROC address = ::GetProcAddress(library, name);
  if (address == nullptr) return false;
  *slot = reinterpret_cast<F>(reinterpret_cast<void*>(address));
  return true;
}

bool Fill(HMODULE l) {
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
    HMODULE library = ::LoadLibraryA("LIBPQ.DLL");
    if (library == nullptr) {
      failure = "libpq cannot be loaded: LIBPQ.DLL not found";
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

// Windows sockets are handles, never the C runtime's descriptor numbers.
void ReserveStandardDescriptors() {}

}  // namespace pq
