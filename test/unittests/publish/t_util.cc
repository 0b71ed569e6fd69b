/*
 * Exercises checkout markers, lock and flag files, configuration edits, the talk socket, the suid
 * helper and server hooks against real files, processes and sockets. Most refusals go through
 * RefusalOf, which turns a thrown EPublish into its message, so the wording of errors is part of
 * what is tested. Forked children have their own copy of the test state and report through their
 * exit status, which the parent collects with WaitForChild. The tests work in the current
 * directory, and several expect a name to be absent at first, so leftovers of an earlier run make
 * them fail.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/publish/cmd_util.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository_util.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

// A file that cannot be opened is recorded as a failure and read as "", so a comparison with ""
// cannot pass unnoticed for a missing file.
std::string ReadFile(const std::string &path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return "";
  EXPECT_TRUE(SafeReadToString(fd, &content));
  close(fd);
  return content;
}

// Saves a marker, compares the bytes on disk, then loads it back. With "prev" the line has four
// fields, "tag <hash> branch prev"; with "" the fourth field and its blank are left out.
void CheckMarkerRoundTrip(const std::string &previous_branch) {
  // A missing file is reported by NULL, not by an exception, unlike the malformed files in
  // CheckoutMarkerRefused.
  EXPECT_TRUE(CheckoutMarker::CreateFrom("/no/such/path") == NULL);

  const shash::Any hash =
      shash::MkFromHexPtr(shash::HexPtr(std::string(
                              "0123456789abcdef0123456789abcdef01234567")),
                          shash::kSuffixCatalog);
  CheckoutMarker marker("tag", "branch", hash, previous_branch);
  marker.SaveAs("kelvo_test_checkout_marker");

  const std::string expected_line =
      "tag 0123456789abcdef0123456789abcdef01234567 branch" +
      (previous_branch.empty() ? "" : " " + previous_branch) + "\n";
  EXPECT_EQ(expected_line, ReadFile("kelvo_test_checkout_marker"));
  struct stat info;
  ASSERT_EQ(0, stat("kelvo_test_checkout_marker", &info));
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(0644U, info.st_mode & 0777);

  UniquePtr<CheckoutMarker> loaded(
      CheckoutMarker::CreateFrom("kelvo_test_checkout_marker"));
  ASSERT_TRUE(loaded.IsValid());
  EXPECT_EQ("tag", loaded->tag());
  EXPECT_EQ("branch", loaded->branch());
  EXPECT_EQ(hash, loaded->hash());
  // The expected line above holds the bare hash without a suffix, so the reader has to put the
  // catalog suffix back itself.
  EXPECT_EQ(shash::kSuffixCatalog, loaded->hash().suffix);
  EXPECT_EQ(previous_branch, loaded->previous_branch());
}

// Server side of the talk protocol for one connection: receives the command,
// sends the answer (nothing if it is empty) and closes.
struct TalkServer {
  // Opened and closed by the test; the server thread only accepts on it.
  int listen_fd;
  std::string answer;
  // Written by the server thread; the test reads it only after pthread_join, so no lock is needed.
  std::string received;
};

void *MainTalkCommandAnswer(void *data) {
  TalkServer *server = static_cast<TalkServer *>(data);
  const int fd = accept(server->listen_fd, NULL, NULL);
  assert(fd > 0);
  char buf[32];
  // A single recv is taken as the whole command, at most 31 bytes, which leaves room for the
  // terminator. The 7 bytes of "command" fit.
  const ssize_t nbytes = recv(fd, buf, sizeof(buf) - 1, 0);
  assert(nbytes >= 0);
  buf[nbytes] = '\0';
  server->received = buf;
  if (!server->answer.empty()) {
    // MSG_NOSIGNAL turns a client that has already gone into an error that the assertion below
    // reports, instead of a SIGPIPE that ends the test process.
    const ssize_t sent = send(fd, server->answer.data(),
                              server->answer.size(), MSG_NOSIGNAL);
    assert(sent == static_cast<ssize_t>(server->answer.size()));
  }
  // With an empty answer this end of stream is all the client receives.
  shutdown(fd, SHUT_RDWR);
  close(fd);
  return NULL;
}

}  // anonymous namespace

class T_Util : public ::testing::Test {};

// The number in the test name counts the fields on the marker's line.
TEST_F(T_Util, CheckoutMarker3) { CheckMarkerRoundTrip(""); }

TEST_F(T_Util, CheckoutMarker4) { CheckMarkerRoundTrip("prev"); }

TEST_F(T_Util, CheckoutMarkerRefused) {
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  // Two and five fields fall outside the three or four of the format; then come a hash with
  // characters that are not hex digits and one of 41 digits instead of 40. A file of zero bytes
  // has its own message, while a lone line end is an unparsable empty line. The messages quote the
  // line without its line end.
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
    {"tag " + hash + "\n", "checkout marker not parsable: tag " + hash},
    {"tag " + hash + " branch prev more\n",
     "checkout marker not parsable: tag " + hash + " branch prev more"},
    {"tag 0123xyz branch\n", "checkout marker not parsable: tag 0123xyz branch"},
    {"tag " + hash + "0 branch\n",
     "checkout marker not parsable: tag " + hash + "0 branch"},
    {"", "empty checkout marker"},
    {"\n", "checkout marker not parsable: "},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    ASSERT_TRUE(SafeWriteToFile(cases[i].content, "bad_marker", 0644));
    // If the content were accepted, delete would free the marker and RefusalOf would return "",
    // which matches none of the messages.
    EXPECT_EQ(cases[i].message,
              RefusalOf([] { delete CheckoutMarker::CreateFrom("bad_marker"); }))
        << "content '" << cases[i].content << "'";
  }

  // Surrounding blanks and a Windows line end are tolerated.
  ASSERT_TRUE(SafeWriteToFile("  tag " + hash + "-shake128 branch \r\n",
                              "good_marker", 0644));
  UniquePtr<CheckoutMarker> marker(CheckoutMarker::CreateFrom("good_marker"));
  ASSERT_TRUE(marker.IsValid());
  // The algorithm comes from the "-shake128" behind the digits; the same 40 digits alone make a
  // SHA-1 hash.
  EXPECT_EQ(shash::kShake128, marker->hash().algorithm);
  EXPECT_EQ("branch", marker->branch());
}

TEST_F(T_Util, CheckoutMarkerSaveRefused) {
  const shash::Any hash(shash::kSha1);
  EXPECT_EQ("cannot write checkout marker no/such/dir/marker",
            RefusalOf([&] {
              CheckoutMarker("tag", "branch", hash, "").SaveAs(
                  "no/such/dir/marker");
            }));

  // Names the reader would split apart, or cut at the line end.
  const struct {
    // Written as it is, "my tag" would give "my tag <hash> branch": four fields, with "tag" where
    // the reader looks for the hash.
    std::string tag;
    std::string branch;
    std::string previous;
  } cases[] = {
    {"my tag", "branch", ""},
    {"tag", "bra\nnch", ""},
    {"tag", "branch\r", ""},
    {"tag", "branch", "old branch"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    const std::string msg = RefusalOf([&] {
      CheckoutMarker(cases[i].tag, cases[i].branch, hash, cases[i].previous)
          .SaveAs("refused_marker");
    });
    // Only the start is compared, so the reason that follows the file name may be reworded.
    EXPECT_TRUE(HasPrefix(msg, "cannot write checkout marker refused_marker",
                          false))
        << msg;
    // The names have to be checked before the file is created, or a refusal would leave a marker
    // behind.
    EXPECT_FALSE(FileExists("refused_marker"));
  }
}

TEST_F(T_Util, ServerLockFile) {
  publish::ServerLockFile lock("foo.lock");
  EXPECT_TRUE(lock.TryLock());
  EXPECT_TRUE(FileExists("foo.lock"));
  // The lock is not recursive: even the object that holds it gets false, not an exception.
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();
  EXPECT_FALSE(FileExists("foo.lock"));
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();

  {
    // The next block can take the lock only because check1 gives it up at the end of this scope.
    // check2 merely reports that it came too late.
    ServerLockFileCheck check1(lock);
    EXPECT_TRUE(check1.owns_lock());
    ServerLockFileCheck check2(lock);
    EXPECT_FALSE(check2.owns_lock());
  }

  {
    ServerLockFileCheck check(lock);
    EXPECT_TRUE(check.owns_lock());
    // Where the check reports a held lock, the guard throws. RefusalOf does not fit here because
    // it expects kFailUnspecified, and this is a kFailTransactionState.
    try {
      ServerLockFileGuard guard(lock);
      ADD_FAILURE() << "guard took a held lock";
    } catch (const EPublish &e) {
      EXPECT_EQ(EPublish::kFailTransactionState, e.failure());
      EXPECT_EQ("Could not acquire lock foo.lock", e.msg());
    }
  }

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ends without releasing: the lock goes with the process.
    ServerLockFileCheck check(lock);
    // exit does not run the destructors of local objects, so check never unlocks here.
    exit(check.owns_lock() ? 0 : 1);
  }
  EXPECT_EQ(0, WaitForChild(pid));
  ServerLockFileCheck check(lock);
  EXPECT_TRUE(check.owns_lock());

  // A lock file that cannot be created is an error and throws; false is kept for a lock that
  // somebody else holds.
  ServerLockFile broken("no/such/dir/foo.lock");
  EXPECT_EQ("Error while attempting to acquire lock no/such/dir/foo.lock",
            RefusalOf([&] { broken.TryLock(); }));
}

// Two processes take and release one lock many times, each through fresh
// objects. A holder's release removes the lock file; someone who opened it
// just before must not end up holding a lock on the removed file while
// the other process locks a new one.
TEST_F(T_Util, ServerLockFileExclusion) {
  const unsigned kRounds = 20000;
  // The mapping has to be shared: with private memory each child would count in its own copy after
  // the fork, and an overlap would never show.
  int *shared = static_cast<int *>(mmap(NULL, 2 * sizeof(int),
                                        PROT_READ | PROT_WRITE,
                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void *>(shared));
  // The number of processes that believe they hold the lock right now; overlaps counts the times
  // it was not 1 on entry.
  int *holders = &shared[0];
  int *overlaps = &shared[1];
  *holders = *overlaps = 0;

  pid_t children[2];
  for (unsigned i = 0; i < 2; ++i) {
    children[i] = fork();
    ASSERT_GE(children[i], 0);
    // The parent goes on to the next fork, while a child leaves through _exit below and never
    // starts children of its own.
    if (children[i] != 0) continue;
    try {
      unsigned taken = 0;
      while (taken < kRounds) {
        ServerLockFile lock("stress.lock");
        if (!lock.TryLock()) continue;
        // The atomic add returns the new value: 1 means alone, 2 means the other process is inside
        // as well.
        if (__sync_add_and_fetch(holders, 1) != 1)
          __sync_add_and_fetch(overlaps, 1);
        // Holding a little longer lets the other process run into us.
        sched_yield();
        // Has to come before Unlock. The other way round, the other process could take the freed
        // lock and count 2 although the lock had worked.
        __sync_sub_and_fetch(holders, 1);
        lock.Unlock();
        ++taken;
      }
    } catch (const EPublish &e) {
      fprintf(stderr, "%s\n", e.msg().c_str());
      _exit(2);
    }
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, which would
    // otherwise be run and written once more.
    _exit(0);
  }
  // Both children must be done before the counter is read and the mapping goes away.
  EXPECT_EQ(0, WaitForChild(children[0]));
  EXPECT_EQ(0, WaitForChild(children[1]));
  EXPECT_EQ(0, *overlaps);
  munmap(shared, 2 * sizeof(int));
}

TEST_F(T_Util, ServerFlagFile) {
  ServerFlagFile flag("foo.flag");
  EXPECT_FALSE(flag.IsSet());
  flag.Set();
  EXPECT_TRUE(flag.IsSet());
  // Setting a set flag and clearing a cleared one are both allowed and change nothing.
  flag.Set();
  EXPECT_TRUE(flag.IsSet());
  flag.Clear();
  EXPECT_FALSE(flag.IsSet());
  flag.Clear();
  EXPECT_FALSE(flag.IsSet());

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    flag.Set();
    exit(flag.IsSet() ? 0 : 1);
  }
  EXPECT_EQ(0, WaitForChild(pid));
  // Unlike a lock, the flag outlives the process that set it, and the parent's object sees it
  // although it was last cleared there.
  EXPECT_TRUE(flag.IsSet());
  flag.Clear();
  EXPECT_FALSE(flag.IsSet());

  ServerFlagFile broken("no/such/dir/foo.flag");
  EXPECT_EQ("cannot create flag file no/such/dir/foo.flag",
            RefusalOf([&] { broken.Set(); }));
}

TEST_F(T_Util, SetInConfig) {
  // The directory is missing here; a file missing from an existing directory is created, as the
  // first SetInConfig below shows.
  EXPECT_EQ("cannot modify configuration file /no/such/file",
            RefusalOf([] { SetInConfig("/no/such/file", "x", "y"); }));

  const std::string config = "test_publish_config";
  EXPECT_FALSE(FileExists(config));
  SetInConfig(config, "X", "y");
  EXPECT_EQ("X=y\n", ReadFile(config));
  SetInConfig(config, "X", "z");
  EXPECT_EQ("X=z\n", ReadFile(config));
  // A new key goes to the end, and an empty value, as below, removes the key's line.
  SetInConfig(config, "A", "b");
  EXPECT_EQ("X=z\nA=b\n", ReadFile(config));
  SetInConfig(config, "X", "");
  EXPECT_EQ("A=b\n", ReadFile(config));
  // Removing a key that isn't there changes nothing.
  SetInConfig(config, "X", "");
  EXPECT_EQ("A=b\n", ReadFile(config));
}

TEST_F(T_Util, SetInConfigKeepsTheRest) {
  const std::string config = "test_publish_config_rest";
  // Setting X to 3 must rewrite both "  X=1", which loses its indentation, and "X=2". The comment
  // and the longer key XY do not match, and the last line gains its missing line end.
  const std::string before =
      "# X=comment\n"
      "  X=1\n"
      "XY=1\n"
      "\tindented = kept  \n"
      "\n"
      "X=2\n"
      "last=no line end";
  ASSERT_TRUE(SafeWriteToFile(before, config, 0640));
  struct stat info_before;
  ASSERT_EQ(0, stat(config.c_str(), &info_before));

  SetInConfig(config, "X", "3");
  EXPECT_EQ(
      "# X=comment\n"
      "X=3\n"
      "XY=1\n"
      "\tindented = kept  \n"
      "\n"
      "X=3\n"
      "last=no line end\n",
      ReadFile(config));

  struct stat info_after;
  ASSERT_EQ(0, stat(config.c_str(), &info_after));
  // The same inode shows that the file is rewritten in place, not replaced by a new one, so its
  // mode of 0640 stays too.
  EXPECT_EQ(info_before.st_ino, info_after.st_ino);
  EXPECT_EQ(0640U, info_after.st_mode & 07777);

  SetInConfig(config, "X", "");
  EXPECT_EQ(
      "# X=comment\n"
      "XY=1\n"
      "\tindented = kept  \n"
      "\n"
      "last=no line end\n",
      ReadFile(config));
}

TEST_F(T_Util, SendTalkCommand) {
  EXPECT_EQ("Socket /no/such/file not found",
            RefusalOf([] { SendTalkCommand("/no/such/file", "command"); }));
  CreateFile("not_a_socket", 0600);
  EXPECT_EQ("Socket not_a_socket inaccessible",
            RefusalOf([] { SendTalkCommand("not_a_socket", "command"); }));

  // With "" the server closes without sending, which has to come back as an empty answer and not
  // as an error.
  const char *answers[] = {"answer", ""};
  for (unsigned i = 0; i < sizeof(answers) / sizeof(answers[0]); ++i) {
    TalkServer server;
    server.listen_fd = MakeSocket("kelvo_test_socket", 0600);
    ASSERT_GE(server.listen_fd, 0);
    // Listening before the thread starts lets the client connect at once; the connection waits in
    // the queue until accept is called.
    ASSERT_EQ(0, listen(server.listen_fd, 1));
    server.answer = answers[i];
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, NULL, MainTalkCommandAnswer, &server));
    const std::string answer = SendTalkCommand("kelvo_test_socket", "command");
    pthread_join(thread, NULL);
    EXPECT_EQ(answers[i], answer);
    EXPECT_EQ("command", server.received);
    close(server.listen_fd);
    // Frees the name for the socket of the next round.
    unlink("kelvo_test_socket");
  }
}

TEST_F(T_Util, RunSuidHelper) {
  const std::string sandbox = GetCurrentWorkingDirectory();
  const std::string helper = sandbox + "/suid_helper.sh";
  const std::string out = sandbox + "/suid_helper.out";
  // Records its arguments and its own environment as the exec gave it.
  const std::string script =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$#\" \"$1\" \"$2\" > '" + out + "'\n"
      "cat /proc/$$/environ > '" + out + ".env'\n"
      "[ \"$1\" = fail ] && exit 3\n"
      "exit 0\n";
  ASSERT_TRUE(SafeWriteToFile(script, helper, 0755));
  // Has to be in place before the path is changed, so that later tests get the real helper path
  // back.
  SystemPathsGuard guard;
  GetSystemPaths()->suid_helper = helper;

  // Blanks, quotes and the semicolon must reach the helper as one argument: the recorded count is
  // 2, "lock" and this name. Through an unquoted shell line the name would fall apart.
  const std::string fqrn = "odd repo's \"name\"; exit 1";
  RunSuidHelper("lock", fqrn);
  EXPECT_EQ("2\nlock\n" + fqrn + "\n", ReadFile(out));
  // The helper must start with an empty environment, so nothing of the caller's variables reaches
  // it.
  EXPECT_EQ("", ReadFile(out + ".env"));

  EXPECT_EQ("error calling suid helper: 3",
            RefusalOf([] { RunSuidHelper("fail", "sample.repo.test"); }));

  // A helper that cannot be started has a message of its own, distinct from one that ran and
  // returned a nonzero status.
  GetSystemPaths()->suid_helper = sandbox + "/no_such_helper";
  EXPECT_EQ("cannot spawn suid helper",
            RefusalOf([] { RunSuidHelper("lock", "sample.repo.test"); }));
}

TEST_F(T_Util, CallServerHook) {
  // Hooks are optional: neither a missing file nor, as with hookX below, a function the file does
  // not define counts as a failure.
  EXPECT_EQ(0, CallServerHook("hookX", "t.repo.test", "no/such/file"));
  ASSERT_TRUE(SafeWriteToFile(
      "hookY() { if [ $1 = \"t.repo.test\" ]; then return 0; fi; "
      "return 42; }\n",
      "kelvo_test_hooks.sh", 0644));
  EXPECT_EQ(0, CallServerHook("hookX", "t.repo.test", "./kelvo_test_hooks.sh"));
  EXPECT_EQ(0, CallServerHook("hookY", "t.repo.test", "./kelvo_test_hooks.sh"));
  // The hook's own return value is passed through, here 42 for a name other than "t.repo.test".
  EXPECT_EQ(42,
            CallServerHook("hookY", "x.repo.test", "./kelvo_test_hooks.sh"));
  // A bare file name is the file in the working directory, not one that
  // the shell would look up in PATH.
  EXPECT_EQ(42, CallServerHook("hookY", "x.repo.test", "kelvo_test_hooks.sh"));
}

TEST_F(T_Util, CallServerHookQuoting) {
  // The blank in the directory name tests the quoting of the hooks file's path along with that of
  // the repository name.
  const std::string dir = GetCurrentWorkingDirectory() + "/kelvo_ut_hook dir";
  ASSERT_TRUE(MkdirDeep(dir, 0755, true));
  const std::string record = dir + "/record";
  const std::string hooks = dir + "/server hooks.sh";
  ASSERT_TRUE(SafeWriteToFile(
      "record() { printf '%s\\n' \"$#\" \"$1\" > '" + record + "'; }\n"
      "fail() { return 3; }\n",
      hooks, 0644));

  const char *names[] = {"x'; touch pwned; '", "$(touch pwned)",
                         "`touch pwned`", "a b;touch pwned", "'", "",
                         "t.repo.test"};
  for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    // Without this, the record of the previous round could stand in for a hook that never ran.
    unlink(record.c_str());
    EXPECT_EQ(0, CallServerHook("record", names[i], hooks)) << names[i];
    // The name arrives as exactly one unchanged argument: "a b;touch pwned" is recorded as "1" and
    // then the same text, and "" as "1" and an empty line.
    EXPECT_EQ("1\n" + std::string(names[i]) + "\n", ReadFile(record));
    EXPECT_FALSE(FileExists("pwned")) << names[i];
    EXPECT_FALSE(FileExists(dir + "/pwned")) << names[i];
  }
  EXPECT_EQ(3, CallServerHook("fail", "t.repo.test", hooks));

  // The hook name goes into the script as it is: anything but a shell
  // identifier is refused before a shell starts.
  const std::string sourced = dir + "/sourced";
  // Sourcing this file already creates the mark, whatever function is called, so the mark tells
  // whether a shell got that far.
  const std::string marking_hooks = dir + "/marking hooks.sh";
  ASSERT_TRUE(
      SafeWriteToFile("touch '" + sourced + "'\n", marking_hooks, 0644));
  const char *bad_names[] = {"a;b", "", "1abc", "a b", "a$(touch pwned)",
                             "x'y"};
  for (unsigned i = 0; i < sizeof(bad_names) / sizeof(bad_names[0]); ++i) {
    EXPECT_EQ(-127, CallServerHook(bad_names[i], "t.repo.test", marking_hooks))
        << bad_names[i];
  }
  EXPECT_FALSE(FileExists(sourced));
  EXPECT_FALSE(FileExists("pwned"));
  // A valid name that the file does not define gives 0. It also proves that sourcing leaves the
  // mark, without which its absence above would mean nothing.
  EXPECT_EQ(0, CallServerHook("_hook_2", "t.repo.test", marking_hooks));
  EXPECT_TRUE(FileExists(sourced));
}

}  // namespace publish
