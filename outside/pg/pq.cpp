// pq.cpp: the table of libpq's functions, filled once per process from the library
// that the platform's file (pq_linux.cpp, pq_win32.cpp) opens.
#include <atomic>
#include <mutex>

#include "pq.h"
#include "pq_platform.h"

namespace pq {
namespace {

std::mutex loadMutex;
std::atomic<const Api*> loaded{nullptr};
Api table;
std::string failure;

template <class F>
bool Find(void* library, const char* name, F* slot) {
  void* address = FindFunction(library, name);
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
         Find(l, "PQresultErrorField", &table.resultErrorField) && Find(l, "PQntuples", &table.ntuples) &&
         Find(l, "PQnfields", &table.nfields) &&
         Find(l, "PQgetvalue", &table.getvalue) && Find(l, "PQgetlength", &table.getlength) &&
         Find(l, "PQgetisnull", &table.getisnull) && Find(l, "PQcmdTuples", &table.cmdTuples) &&
         Find(l, "PQclear", &table.clear) && Find(l, "PQconninfoParse", &table.conninfoParse) &&
         Find(l, "PQconninfoFree", &table.conninfoFree) && Find(l, "PQfreemem", &table.freemem) &&
         Find(l, "PQbackendPID", &table.backendPID) &&
         Find(l, "PQsetNoticeProcessor", &table.setNoticeProcessor);
}

void DropNotice(void*, const char*) {}

}  // namespace

PGconn* Connect(const Api* api, const char* conninfo) {
  ReserveStandardDescriptors();
  PGconn* conn = api->connectdb(conninfo);
  if (conn != nullptr) api->setNoticeProcessor(conn, DropNotice, nullptr);
  return conn;
}

const Api* Load(std::string* why) {
  if (const Api* api = loaded.load(std::memory_order_acquire)) return api;
  std::lock_guard<std::mutex> lock(loadMutex);
  if (const Api* api = loaded.load(std::memory_order_relaxed)) return api;
  if (failure.empty()) {
    // Kept loaded for the life of the process: connections may outlive any one store.
    void* library = OpenLibrary(&failure);
    if (library != nullptr && !Fill(library)) failure = "libpq lacks a function the store needs";
    if (library != nullptr && failure.empty()) {
      loaded.store(&table, std::memory_order_release);
      return &table;
    }
  }
  if (why != nullptr) *why = failure;
  return nullptr;
}

bool Loaded() { return loaded.load(std::memory_order_acquire) != nullptr; }

}  // namespace pq
