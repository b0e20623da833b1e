// pq.cpp: the table of libpq's functions, filled once per process from the library
// that the platform's file (pq_linux.cpp, pq_win32.cpp) opens.
#include <atomic>
#include <cstdlib>
#include <cstring>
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

Param Null() { return Param{}; }

Param Text(const char* text) {
  Param p;
  if (text == nullptr) return p;
  p.storage = text;
  p.isNull = false;
  return p;
}

Param Int(int64_t value) {
  Param p;
  p.storage = std::to_string(value);
  p.isNull = false;
  return p;
}

Param Bytes(const void* data, size_t length) {
  Param p;
  p.storage.assign(length != 0 ? static_cast<const char*>(data) : "", length);
  p.isNull = false;
  p.binary = 1;
  return p;
}

Param Bytes(const char* text) { return text == nullptr ? Null() : Bytes(text, std::strlen(text)); }

Param Bytes(const std::string& bytes) { return Bytes(bytes.data(), bytes.size()); }

PGresult* ExecParams(const Api* api, PGconn* conn, const char* sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    values.push_back(p.isNull ? nullptr : p.storage.c_str());
    lengths.push_back(static_cast<int>(p.storage.size()));
    formats.push_back(p.binary);
  }
  return api->execParams(conn, sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                         formats.data(), 0);
}

std::string BytesOfHex(const char* hex) {
  if (hex[0] != '\\' || hex[1] != 'x') return hex;
  std::string out(std::strlen(hex + 2) / 2, '\0');
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(digit(hex[2 + 2 * i]) << 4 | digit(hex[3 + 2 * i]));
  return out;
}

int64_t Result::Int(int row, int column) const { return std::strtoll(Value(row, column), nullptr, 10); }

uint64_t Result::Changed() const { return std::strtoull(api_->cmdTuples(r_), nullptr, 10); }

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
