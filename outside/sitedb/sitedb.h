// sitedb.h: the site database library — which servers belong to a site key. SiteList
// walks the sites of one key for the launcher; the SiteDb* functions set the database up
// and maintain it for the operator's tool.
//
// SITES.DST
// ---------
// An SQLite file named "SITES.DST" in the database directory (beside JBDB.DST), in WAL
// mode, recognised on every open by
//   PRAGMA application_id = 0x53495445 ("SITE")
//   PRAGMA user_version   = 1
//
//   sites (id INTEGER PRIMARY KEY AUTOINCREMENT,       -- the site id, never reused
//          site_key TEXT NOT NULL,                     -- 1..7 characters
//          server_name TEXT NOT NULL,                  -- 1..255 characters, no '"'
//          position INTEGER NOT NULL,                  -- 0..4294967295, order in the key
//          UNIQUE (site_key, server_name))
//   INDEX sites_walk ON sites (site_key, position, server_name)   -- the walk's order
//
// SiteRecord (336 bytes, packed, little-endian as the machine)
//   0..7     siteKey     NUL-terminated, at most 7 characters
//   8..11    siteId      the row id
//   12..15   position    the site's position within its key
//   16..24   reserved    zero
//   25..280  serverName  NUL-terminated, at most 255 characters
//   281..335 reserved    zero
//
// Decisions
// - Site keys match byte for byte (letter case counts).
// - The sites of a key come by position, then by server name (bytewise). A site added
//   without a position goes after the last one of its key.
// - FindFirst and FindNext each read the next site from the database at the time of the
//   call, after the last one delivered (a keyset walk over (position, server name) along
//   the index sites_walk, one indexed step per call, so a walk of n sites costs about n
//   lookups and no read transaction outlives a call). A site added or removed during a
//   walk is seen or missed according to where it stands against the last one delivered.
// - Every walk ends and delivers each row at most once: each call moves strictly forward
//   in (position, server name). A row that a SiteRecord cannot hold whole, as written
//   behind the library's back, is passed over, never cut or delivered again: a position
//   that is not a whole number from 0 to 4294967295, a server name that is not text of
//   1..255 bytes without a NUL, '"' or control character, a key that is not the one
//   asked for byte for byte, a site id above 4294967295.
// - Once FindFirst or FindNext has delivered nothing the walk is over: FindNext then
//   delivers nothing (status SITEDB_OK) until the next FindFirst. FindNext with a key that
//   no FindFirst began a walk of delivers nothing (SITEDB_E_ARG) and leaves the walk as
//   it was. A new FindFirst, of any key, starts a fresh walk: nothing of an earlier key
//   comes after it.
// - "No site" and "the query failed" are told apart: LastStatus gives the status of the
//   last Open, FindFirst or FindNext, SITEDB_OK when a site was delivered or the key has
//   no (further) site. A damaged file, a permission problem, a lock held longer than the
//   busy timeout (5 s), a full disk and other I/O errors each have a status of their own
//   (below), so that none of them reads as "no site" or as "not a site database".
// - Server names never hold a double quotation mark or control characters: they are
//   put between quotation marks on the agent's command line.
// - Open never creates the database; a directory without SITES.DST (or with a file that
//   is not one) is a failure status. A database made before the walk's index existed
//   gets the index at its first read-write Open; where it cannot be written the walk is
//   the same, only slower.
// - SiteDbListReadOnly lists for callers that only read (the operator's listings): it
//   creates no file beside SITES.DST and writes nothing, so it also reads a database
//   that nobody has open in a directory the caller may not write, where SQLite's own
//   read-only open refuses (it would have to make the -wal and -shm files). How it
//   reads, and what that costs, is told in sqlite_support.h: with no -wal beside it
//   the file is read without SQLite's locks, and a listing during which the files
//   changed is read again (up to 5 times, then SITEDB_E_BUSY). It gathers the sites
//   before the first visitor call, so that all of them come from one state of the
//   database. SiteList and the other functions open SITES.DST read-write (reading only
//   where the file is write-protected).
//
// On a server
// -----------
// SITES.DST may instead be a locator, in the queue library's format (jbq.h, "Stores"):
// the line "TELVARO-STORE postgresql 1", then a libpq connection string without a
// password. The sites are then the table sitedb.sites of that database
//   sitedb.store (id 1, application_id 0x53495445, version 1)
//   sitedb.sites (id bigint identity 1..4294967295, never reused,
//                 site_key bytea, server_name bytea, position bigint 0..4294967295,
//                 server_folded bytea: the name with ASCII letters lowered,
//                 UNIQUE (site_key, server_folded))
//   INDEX sites_walk ON sitedb.sites (site_key, position, server_name)
// and every decision above holds as it is, with these differences: keys and server
// names are bytes, passed through as they are whatever the database's encoding, and
// a key holds a server name once whatever its ASCII letter case (non-ASCII bytes count
// as they are), so that SiteDbAdd of "srv1" beside "SRV1" is SITEDB_E_EXISTS and
// SiteDbRemove finds either; a row may hold a NUL inside a name, which the walk passes
// over. A refused password or role is SITEDB_E_ACCESS, a missing database
// SITEDB_E_NOFILE, a database without the site table or a locator that cannot be used
// SITEDB_E_NOTDB, an unreachable server or a lost connection SITEDB_E_IO (a walk's next
// call connects again), a lock held past 5 s SITEDB_E_BUSY. SiteDbListReadOnly and
// SiteDbList read in one read-only transaction, so a role that may only read lists.
//
// Statuses: 0 success; SITEDB_E_* below; SiteDbStatusText gives a short English text
// for each.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct sqlite3;
struct sqlite3_stmt;
struct SitePgStore;

inline constexpr uint16_t SITEDB_OK = 0;
inline constexpr uint16_t SITEDB_E_NOFILE = 2;     // no SITES.DST in the directory
inline constexpr uint16_t SITEDB_E_NOTDB = 3;      // SITES.DST is not a site database
inline constexpr uint16_t SITEDB_E_NOSITE = 4;     // remove: no such site
inline constexpr uint16_t SITEDB_E_ARG = 5;        // a bad key, server name or position
inline constexpr uint16_t SITEDB_E_EXISTS = 7;     // create: already there; add: duplicate
inline constexpr uint16_t SITEDB_E_NOTOPEN = 8;    // the SiteList is not open
inline constexpr uint16_t SITEDB_E_ACCESS = 9;     // permission denied (file or directory)
inline constexpr uint16_t SITEDB_E_BUSY = 10;      // locked by another program beyond 5 s
inline constexpr uint16_t SITEDB_E_IO = 11;        // an input/output error
inline constexpr uint16_t SITEDB_E_FULL = 12;      // disk full or a file size limit reached
inline constexpr uint16_t SITEDB_E_DAMAGED = 13;   // SITES.DST is damaged
inline constexpr uint16_t SITEDB_E_FAILED = 0xFFFF; // any other database failure

inline constexpr const char* SITEDB_FILE_NAME = "SITES.DST";
inline constexpr size_t SITEDB_MAX_SITE_KEY = 7;
inline constexpr size_t SITEDB_MAX_SERVER_NAME = 255;
inline constexpr int64_t SITEDB_POSITION_AT_END = -1;

#pragma pack(push, 1)
struct SiteRecord {
  char siteKey[SITEDB_MAX_SITE_KEY + 1];
  uint32_t siteId;
  uint32_t position;
  unsigned char reserved1[9];
  char serverName[SITEDB_MAX_SERVER_NAME + 1];
  unsigned char reserved2[55];
};
#pragma pack(pop)

static_assert(sizeof(SiteRecord) == 336);
static_assert(offsetof(SiteRecord, serverName) == 25);

// The sites of a site key, one after the other.
class SiteList {
 public:
  SiteList();
  virtual ~SiteList();
  SiteList(const SiteList&) = delete;
  SiteList& operator=(const SiteList&) = delete;

  // Opens the site database in the directory; 0 = open, else the status of the failure
  // (also LastStatus). An open list is closed first.
  virtual uint16_t Open(const char* directory);
  // 0 when it was open, SITEDB_E_NOTOPEN otherwise.
  virtual uint16_t Close();
  // Non-zero when a site was delivered into the record, 0 when there is none (the
  // record is then left as it was); LastStatus tells "none" from a failure.
  virtual uint16_t FindFirst(const char* siteKey, SiteRecord* record);
  virtual uint16_t FindNext(const char* siteKey, SiteRecord* record);

  // The status of the last Open, FindFirst or FindNext: SITEDB_OK when it opened, when
  // a site was delivered or when the key has no (further) site; the failure otherwise
  // (SITEDB_E_NOTOPEN, SITEDB_E_ARG, SITEDB_E_DAMAGED, SITEDB_E_BUSY, ...). Close does
  // not change it. SITEDB_E_NOTOPEN before the first Open.
  uint16_t LastStatus() const { return lastStatus_; }

 private:
  enum class Walk { kNone, kWalking, kEnded };

  uint16_t Step(SiteRecord* record);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* walkQuery_ = nullptr;  // prepared at Open, reset after every call
  SitePgStore* pg_ = nullptr;          // instead of db_ when SITES.DST is a locator
  std::string pgCursor_;               // the cursor's server name there (any length)
  uint16_t lastStatus_ = SITEDB_E_NOTOPEN;
  Walk walk_ = Walk::kNone;
  char walkKey_[SITEDB_MAX_SITE_KEY + 1] = {};
  // The walk's cursor: the last row delivered or passed over, as its bytes.
  int64_t lastPosition_ = -1;
  size_t lastServerLength_ = 0;
  char lastServer_[SITEDB_MAX_SERVER_NAME] = {};
};

// One site, as listed.
struct SiteInfo {
  uint32_t siteId;
  uint32_t position;
  const char* siteKey;
  const char* serverName;
};
// Return 0 to go on, anything else to stop.
typedef int (*SiteVisitor)(const SiteInfo* site, void* context);

// True for a key of 1..7 characters without control characters or blanks.
bool SiteDbValidKey(const char* siteKey);
// True for a server name of 1..255 characters without control characters or '"'.
bool SiteDbValidServerName(const char* serverName);

// A short English text for a status, for the operator ("permission denied", ...);
// "unknown status" for a number that is none of the above.
const char* SiteDbStatusText(uint16_t status);

// Creates SITES.DST in an existing directory; refuses one that is already there.
uint16_t SiteDbCreate(const char* directory);
// SITEDB_CREATE_ATTACH: join the site table a database holds already.
inline constexpr uint32_t SITEDB_CREATE_ATTACH = 1;
// Makes SITES.DST a locator of the sites on a PostgreSQL server (see "On a server"
// above): makes the site table in the database the libpq connection string names, or
// joins the one there with SITEDB_CREATE_ATTACH (SITEDB_E_NOTDB when there is none,
// SITEDB_E_EXISTS without the flag when there is one), then writes the locator.
uint16_t SiteDbCreateOnServer(const char* directory, const char* connection, uint32_t flags);
// Adds a site; position SITEDB_POSITION_AT_END puts it after the key's last site.
uint16_t SiteDbAdd(const char* directory, const char* siteKey, const char* serverName,
                   int64_t position);
uint16_t SiteDbRemove(const char* directory, const char* siteKey, const char* serverName);
// Lists the sites of one key (null: of every key, by key) in the walk's order, the
// same rows the walk delivers (rows it passes over are not listed).
uint16_t SiteDbList(const char* directory, const char* siteKey, SiteVisitor visitor,
                    void* context);
// SiteDbList for reading only (see the decisions above): the same sites, the same
// statuses, and SITEDB_E_BUSY also for a database that kept changing under five reads.
uint16_t SiteDbListReadOnly(const char* directory, const char* siteKey, SiteVisitor visitor,
                            void* context);
