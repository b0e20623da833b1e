// sitedb_pg.h: the site database kept on a PostgreSQL server. SITES.DST is then a
// locator in the queue's format (see "Stores" in jbq.h) and the sites are the table
// sitedb.sites of the database it names. sitedb.cpp hands every call whose SITES.DST is
// a locator to the functions below, after its own checks of the arguments.
#pragma once

#include <stdint.h>

#include <string>

#include "sitedb.h"

// One connection to the server, as SiteList holds it between its calls.
struct SitePgStore;

namespace sitedb_pg {

// Whether the SITES.DST at path is a locator.
bool IsLocator(const char* path);

uint16_t Open(const char* path, SitePgStore** store);
void Close(SitePgStore* store);

// The first row of the key after the cursor (position, server name's bytes) that a
// SiteRecord holds whole, in one indexed query; rows passed over move the cursor too.
// *delivered 0 when there is none after the cursor.
uint16_t Step(SitePgStore* store, const char* key, int64_t* position, std::string* server,
              SiteRecord* record, uint16_t* delivered);

// Writes the locator at path and makes the site table in the database it names
// (attach: joins the table made before).
uint16_t Create(const char* path, const char* connection, bool attach);
uint16_t Add(const char* path, const char* siteKey, const char* serverName, int64_t position);
uint16_t Remove(const char* path, const char* siteKey, const char* serverName);
// The sites, read in one transaction (reading only) before the first visitor call.
uint16_t List(const char* path, const char* siteKey, SiteVisitor visitor, void* context);

}  // namespace sitedb_pg
