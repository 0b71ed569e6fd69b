#ifndef KELVO_UTIL_LOGGING_H_
#define KELVO_UTIL_LOGGING_H_

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

// Where a message comes from.
enum LogSource {
  kLogCache = 1,
  kLogCatalog,
  kLogSql,
  kLogKelvo,
  kLogHash,
  kLogDownload,
  kLogCompress,
  kLogQuota,
  kLogTalk,
  kLogMonitor,
  kLogLru,
  kLogFuse,
  kLogSignature,
  kLogFsTraversal,
  kLogCatalogTraversal,
  kLogNfsMaps,
  kLogPublish,
  kLogSpooler,
  kLogConcurrency,
  kLogUtility,
  kLogGlueBuffer,
  kLogHistory,
  kLogUnionFs,
  kLogPathspec,
  kLogReceiver,
  kLogUploadS3,
  kLogUploadGateway,
  kLogS3Fanout,
  kLogGc,
  kLogDns,
  kLogAuthz,
  kLogReflog,
  kLogKvStore,
  kLogTelemetry,
  kLogCurl,
};

// Where a message goes, with flags and levels.
const int kLogDebug = 0x01;
const int kLogStdout = 0x02;
const int kLogStderr = 0x04;
const int kLogSyslog = 0x08;
const int kLogSyslogWarn = 0x10;
const int kLogSyslogErr = 0x20;
const int kLogCustom0 = 0x40;
const int kLogCustom1 = 0x80;
const int kLogCustom2 = 0x100;
const int kLogNoLinebreak = 0x200;
const int kLogShowSource = 0x400;
const int kLogSensitive = 0x800;  // never kept in the in-memory buffer
const int kLogLevel0 = 0x01000;
const int kLogNormal = 0x02000;
const int kLogInform = 0x04000;
const int kLogVerbose = 0x08000;
const int kLogNone = 0x10000;

struct LogBufferEntry {
  LogBufferEntry(LogSource s, int m, const std::string &msg)
      : timestamp(time(NULL)), source(s), mask(m), message(msg) {}
  time_t timestamp;
  LogSource source;
  int mask;
  std::string message;
};

// Writes one formatted message to every channel named in the mask.
void LogKelvo(const LogSource source, const int mask, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// An alternative sink for every message (tests capture output with it);
// NULL restores the normal channels.
void SetAltLogFunc(void (*fn)(const LogSource source, const int mask,
                              const char *msg));

// Syslog level 1 (debug), 2 (info) or 3 (notice, the default); facility
// 0 to 7 for local0 to local7, anything else user. The prefix is written
// as "(prefix) " before the messages of the syslog and custom channels.
void SetLogSyslogLevel(const int level);
int GetLogSyslogLevel();
void SetLogSyslogFacility(const int facility);
int GetLogSyslogFacility();
void SetLogSyslogPrefix(const std::string &prefix);
void SetLogSyslogShowPID(bool flag);
// Messages of a higher level than this (kLogNormal by default) stay off
// standard output and error.
void SetLogVerbosity(const int max_level);
// A private file in place of the system log, rotated into "<file>.1" at
// the maximal size; the empty name switches it off. A file that can't be
// opened ends the process.
void SetLogMicroSyslog(const std::string &filename);
std::string GetLogMicroSyslog();
void SetLogMicroSyslogMaxSize(unsigned bytes);
// The file of channel kLogCustom<id>, id 0 to 2. A bad id, a file that
// can't be opened and a message to a channel without a file end the
// process.
void SetLogCustomFile(unsigned id, const std::string &filename);
void SetLogDebugFile(const std::string &filename);
std::string GetLogDebugFile();

// The 10 most recent messages, newest first.
std::vector<LogBufferEntry> GetLogBuffer();
void ClearLogBuffer();

// Closes every log file; the custom channels are left without a file.
void LogShutdown();

// A user-facing error: "[ERROR] " and the message on standard error.
void PrintError(const std::string &message);

// A user-facing warning: "[WARNING] " and the message on standard error.
void PrintWarning(const std::string &message);

#endif  // KELVO_UTIL_LOGGING_H_
