#include "kelvo/sqlite_setup.h"

#include <cassert>
#include <cstring>

#include "kelvo/sqlitemem.h"
#include "kelvo/util/logging.h"

std::atomic<sqlite3_int64> SqliteSetup::client_soft_heap_limit_(0);

SqliteSetup::SqliteSetup()
    : set_up_(false), owns_configuration_(false), soft_heap_limit_(0) {
  memset(&pcache_, 0, sizeof(pcache_));
}

// Whether SQLite holds memory for someone, a connection of the program, say.
// SQLite counts its memory unless the program turned that off; then nothing
// can be told, and SQLite counts as in use.
bool SqliteSetup::InUse() {
  const sqlite3_int64 before = sqlite3_memory_used();
  void *probe = sqlite3_malloc(64);
  const bool counted = sqlite3_memory_used() > before;
  sqlite3_free(probe);
  return !counted || (before > 0);
}

// The threading mode cannot be read back; a connection that asks for a
// mutex gets none in single-thread mode.
bool SqliteSetup::HasMutexes() {
  if (sqlite3_threadsafe() == 0) return false;
  sqlite3 *db = NULL;
  const int retval = sqlite3_open_v2(
      ":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, NULL);
  const bool result = (retval == SQLITE_OK) && (sqlite3_db_mutex(db) != NULL);
  sqlite3_close(db);
  return result;
}

SqliteSetup::StartState SqliteSetup::ReadStartState() const {
  StartState state;
  state.default_vfs = sqlite3_vfs_find(NULL);
  state.hard_heap_limit = sqlite3_hard_heap_limit64(-1);
  state.soft_heap_limit = sqlite3_soft_heap_limit64(-1);
  state.temp_directory = sqlite3_temp_directory;
  const sqlite3_int64 client_limit = client_soft_heap_limit_.load();
  if (set_up_ && (client_limit != 0) &&
      (state.soft_heap_limit == client_limit)) {
    state.soft_heap_limit = soft_heap_limit_;
  }
  return state;
}

void SqliteSetup::Start(const StartState &state) {
  int retval = sqlite3_initialize();
  assert(retval == SQLITE_OK);
  if (state.default_vfs != NULL) {
    retval = sqlite3_vfs_register(state.default_vfs, 1);
    assert(retval == SQLITE_OK);
  }
  // A hard limit lowers the soft one to it: the hard one first.
  sqlite3_hard_heap_limit64(state.hard_heap_limit);
  sqlite3_soft_heap_limit64(state.soft_heap_limit);
  sqlite3_temp_directory = state.temp_directory;
}

void SqliteSetup::GiveBackSoftHeapLimit() const {
  const StartState state = ReadStartState();
  if (sqlite3_soft_heap_limit64(-1) != state.soft_heap_limit)
    sqlite3_soft_heap_limit64(state.soft_heap_limit);
}

bool SqliteSetup::Setup(bool own_process, LogFunc log_func,
                        std::string *error) {
  assert(!set_up_);
  const bool in_use = InUse();
  if ((in_use || !own_process) && !HasMutexes()) {
    *error = in_use ? "SQLite is in use in this process in single-thread "
                      "mode, in which the client cannot share it"
                    : "SQLite is set to single-thread mode in this process, "
                      "in which the client's threads cannot share it";
    return false;
  }

  const StartState state = ReadStartState();
  soft_heap_limit_ = state.soft_heap_limit;
  set_up_ = true;
  if (in_use) {
    LogKelvo(kLogKelvo, kLogDebug,
             "SQLite is in use in this process, its configuration stays");
    // Lookaside buffers need no global configuration.
    SqliteMemoryManager::GetInstance();
    return true;
  }

  int retval = sqlite3_shutdown();
  assert(retval == SQLITE_OK);
  retval = sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &pcache_);
  assert(retval == SQLITE_OK);
  retval = sqlite3_config(SQLITE_CONFIG_LOG, log_func, NULL);
  assert(retval == SQLITE_OK);
  if (own_process) {
    retval = sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    assert(retval == SQLITE_OK);
  }
  SqliteMemoryManager::GetInstance()->AssignGlobalArenas();
  Start(state);
  owns_configuration_ = true;
  return true;
}

void SqliteSetup::TearDown() {
  if (!set_up_) return;
  SqliteMemoryManager *mem_mgr = SqliteMemoryManager::HasInstance()
                                     ? SqliteMemoryManager::GetInstance()
                                     : NULL;
  bool give_back = owns_configuration_;
  if (give_back && (mem_mgr != NULL) && mem_mgr->HoldsMemory()) {
    LogKelvo(kLogKelvo, kLogDebug,
             "SQLite memory is still in use, the client's allocator stays");
    give_back = false;
  }

  if (give_back) {
    const StartState state = ReadStartState();
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_LOG, NULL, NULL);
    sqlite3_config(SQLITE_CONFIG_PCACHE2, &pcache_);
    // Gives SQLite the program's allocator back.
    SqliteMemoryManager::CleanupInstance();
    Start(state);
  } else {
    GiveBackSoftHeapLimit();
    // An installed allocator stays with the memory it handed out; a manager
    // that only lent lookaside buffers to the client's connections goes.
    if ((mem_mgr != NULL) && !mem_mgr->assigned())
      SqliteMemoryManager::CleanupInstance();
  }
  set_up_ = false;
  owns_configuration_ = false;
}

void SqliteSetup::OfferSoftHeapLimit(sqlite3_int64 limit) {
  if (sqlite3_soft_heap_limit64(-1) != 0) return;
  client_soft_heap_limit_.store(limit);
  sqlite3_soft_heap_limit64(limit);
}
