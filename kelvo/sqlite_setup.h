#ifndef KELVO_SQLITE_SETUP_H_
#define KELVO_SQLITE_SETUP_H_

#include <sqlite3.h>

#include <atomic>
#include <string>

// SQLite's process-wide configuration belongs to the program that loaded the
// client as much as to the client.  This is the one place that decides
// whether the client configures SQLite for itself, keeps what the program had
// configured and gives it back at the end.
//
// The client takes SQLite's configuration over only while SQLite holds no
// memory: then nobody uses it, and it may be shut down.  It installs its
// allocator, page-cache buffer and log callback, and gives back the
// program's allocator, page-cache module, heap limits, default file layer
// (SQLite makes its built-in layer the default again each time it starts)
// and temporary directory (SQLite forgets it when it shuts down).
// What SQLite does not let one read back (a log callback, a page-cache
// buffer) is replaced, and removed at the end.  Otherwise SQLite stays as it
// is.  Either way, SQLite in single-thread mode is refused: the client's
// threads would share it without mutexes.
//
// Setup and TearDown run while no other thread uses SQLite.
class SqliteSetup {
 public:
  typedef void (*LogFunc)(void *user_data, int error_code, const char *msg);

  SqliteSetup();
  // own_process: the process is the client's own and runs SQLite in
  // multi-thread mode.  False, with *error set, when the client cannot use
  // SQLite as it is; nothing has changed then.
  bool Setup(bool own_process, LogFunc log_func, std::string *error);
  // After the client's own connections are gone.  When the program took
  // memory of the client's allocator meanwhile (a connection still open),
  // SQLite keeps that allocator for the rest of the process.
  void TearDown();
  bool owns_configuration() const { return owns_configuration_; }

  // Sets a soft heap limit for the client's connections when the process has
  // none; one that the program set is never lowered.
  static void OfferSoftHeapLimit(sqlite3_int64 limit);

 private:
  // What SQLite forgets when it shuts down, as the program had set it.
  struct StartState {
    sqlite3_vfs *default_vfs;
    sqlite3_int64 hard_heap_limit;
    sqlite3_int64 soft_heap_limit;
    // Not of SQLite's heap when SQLite is shut down here: nothing is.
    char *temp_directory;
  };

  static bool InUse();
  static bool HasMutexes();
  // The program's state now; a soft heap limit of the client is none.
  StartState ReadStartState() const;
  // Starts SQLite and applies state.
  static void Start(const StartState &state);
  void GiveBackSoftHeapLimit() const;

  // The last soft heap limit that the client set, 0 for none.
  static std::atomic<sqlite3_int64> client_soft_heap_limit_;

  bool set_up_;
  bool owns_configuration_;
  // The program's soft heap limit at Setup.
  sqlite3_int64 soft_heap_limit_;
  sqlite3_pcache_methods2 pcache_;
};

#endif  // KELVO_SQLITE_SETUP_H_
