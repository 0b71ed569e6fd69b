/*
 * Runs the zpipe command end to end and checks its exit code, stdout and stderr. A test fills a
 * ZpipeRun and hands it to RunZpipe, which forks, runs the command in the child on descriptors 0
 * to 2 and stores what came back in the same object. A thread feeds the input while the parent
 * drains the output, so neither waits for the other. Inflated checks compressed output through the
 * library, independently of the command's own -d mode.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/publish/cmd_zpipe.h"
#include "kelvo/util/posix_pipe.h"

namespace publish {

namespace {

// Feeds data into fd and closes it. The reader may stop early (on bad
// input): the broken pipe then ends the write, not the process.
void Feed(int fd, const std::string &data) {
  // SIGPIPE goes to the thread that did the write, so blocking it in this thread is enough:
  // write() then fails with EPIPE and the loop ends.
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, NULL);
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += n;
  }
  close(fd);
}

struct ZpipeRun {
  ZpipeRun() : decompress(false), stdin_fd(-1), stdout_fd(-1), result(0) {}

  std::string input;
  bool decompress;
  int stdin_fd;   // used instead of a pipe with input when >= 0
  int stdout_fd;  // used instead of a pipe when >= 0
  // Exit status read back as a signed byte, so only -128 to 127 survive.
  int result;
  std::string output;
  std::string errors;
};

// Runs "zpipe [-d]" in a child whose descriptors 0, 1 and 2 are pipes to
// this process (or the descriptors given).
void RunZpipe(ZpipeRun *run) {
  int pipe_in[2], pipe_out[2], pipe_err[2];
  MakePipe(pipe_in);
  MakePipe(pipe_out);
  MakePipe(pipe_err);
  // Text still buffered at the fork would exist twice, and the child's own flush would print it
  // again.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(run->stdin_fd >= 0 ? run->stdin_fd : pipe_in[0], 0);
    dup2(run->stdout_fd >= 0 ? run->stdout_fd : pipe_out[1], 1);
    dup2(pipe_err[1], 2);
    // The child has to drop its copy of the write end of pipe_in, or it would never see the end of
    // its own stdin.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    std::vector<std::string> words;
    words.push_back("progname");
    words.push_back("zpipe");
    if (run->decompress) words.push_back("-d");
    std::vector<char *> argv;
    for (unsigned i = 0; i < words.size(); ++i) argv.push_back(&words[i][0]);
    argv.push_back(NULL);
    CmdZpipe zpipe;
    const int result =
        zpipe.Main(zpipe.ParseOptions(static_cast<int>(words.size()),
                                      &argv[0]));
    fflush(stdout);
    fflush(stderr);
    // _exit skips the exit handlers inherited from the test process but also the stdio flush,
    // hence the two calls before it. A result of -3 leaves as 253, which the parent's cast turns
    // back into -3.
    _exit(static_cast<unsigned char>(result));
  }
  // If the parent kept pipe_out[1] or pipe_err[1], the reads below would never reach end of file;
  // if it kept pipe_in[0], Feed would get no broken pipe from a child that has quit.
  close(pipe_in[0]);
  close(pipe_out[1]);
  close(pipe_err[1]);
  // Writing 1 MiB first and reading afterwards would hang: the child blocks on a full stdout pipe,
  // the parent on a full stdin pipe.
  std::thread feeder(Feed, pipe_in[1], run->input);
  run->output.clear();
  run->errors.clear();
  EXPECT_TRUE(SafeReadToString(pipe_out[0], &run->output));
  EXPECT_TRUE(SafeReadToString(pipe_err[0], &run->errors));
  feeder.join();
  close(pipe_out[0]);
  close(pipe_err[0]);
  int status;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  run->result = static_cast<signed char>(WEXITSTATUS(status));
}

std::string Inflated(const std::string &compressed) {
  void *buf = NULL;
  uint64_t size = 0;
  const bool ok = zlib::DecompressMem2Mem(compressed.data(), compressed.size(),
                                          &buf, &size);
  EXPECT_TRUE(ok);
  if (!ok) return "(not a zlib stream)";
  const std::string result(static_cast<char *>(buf), size);
  free(buf);
  return result;
}

// The fixed seed gives the same bytes on each run, and they hardly compress, so large inputs stay
// large as streams.
std::string RandomData(size_t size) {
  std::string data(size, '\0');
  unsigned seed = 42;
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(rand_r(&seed));
  return data;
}

}  // anonymous namespace

class T_CmdZpipe : public ::testing::Test {};

TEST_F(T_CmdZpipe, RoundTrip) {
  const std::string inputs[] = {"", "x", RandomData(1024 * 1024),
                                std::string(100000, 'a')};
  for (unsigned i = 0; i < sizeof(inputs) / sizeof(inputs[0]); ++i) {
    ZpipeRun deflate;
    deflate.input = inputs[i];
    RunZpipe(&deflate);
    EXPECT_EQ(0, deflate.result) << deflate.errors;
    EXPECT_EQ("", deflate.errors);
    // Empty input must yield a stream too, because the inflate run rejects an empty stdin (see
    // BadInput).
    EXPECT_FALSE(deflate.output.empty());
    // A mismatch prints the size instead of a megabyte of binary data.
    EXPECT_TRUE(Inflated(deflate.output) == inputs[i]) << inputs[i].size();

    ZpipeRun inflate;
    inflate.decompress = true;
    inflate.input = deflate.output;
    RunZpipe(&inflate);
    EXPECT_EQ(0, inflate.result) << inflate.errors;
    EXPECT_EQ("", inflate.errors);
    EXPECT_TRUE(inflate.output == inputs[i]) << inputs[i].size();
  }
  // Repetitions really are compressed.
  ZpipeRun deflate;
  deflate.input = std::string(100000, 'a');
  RunZpipe(&deflate);
  EXPECT_LT(deflate.output.size(), 1000U);
}

TEST_F(T_CmdZpipe, BadInput) {
  ZpipeRun deflate;
  deflate.input = RandomData(256 * 1024);
  RunZpipe(&deflate);
  ASSERT_EQ(0, deflate.result);
  const std::string stream = deflate.output;

  // The last entry lacks just one byte: output that is nearly complete must still end in -3, not
  // in success.
  const std::string bad_inputs[] = {
      "", "this is not a zlib stream", stream.substr(0, stream.size() / 2),
      stream.substr(0, stream.size() - 1)};
  for (unsigned i = 0; i < sizeof(bad_inputs) / sizeof(bad_inputs[0]); ++i) {
    ZpipeRun inflate;
    inflate.decompress = true;
    inflate.input = bad_inputs[i];
    RunZpipe(&inflate);
    EXPECT_EQ(-3, inflate.result) << i;
    EXPECT_EQ("zpipe: invalid or incomplete deflate data\n", inflate.errors)
        << i;
  }

  // What follows the end of the stream is left alone.
  ZpipeRun inflate;
  inflate.decompress = true;
  inflate.input = stream + "trailing bytes";
  RunZpipe(&inflate);
  EXPECT_EQ(0, inflate.result) << inflate.errors;
  EXPECT_EQ("", inflate.errors);
  EXPECT_TRUE(inflate.output == deflate.input);
}

TEST_F(T_CmdZpipe, ReadAndWriteErrors) {
  // The last bytes stay in the stream buffer until the end: a full disk
  // must still be reported.
  const int dev_full = open("/dev/full", O_WRONLY);
  ASSERT_GE(dev_full, 0);
  ZpipeRun deflate;
  deflate.input = "x";
  deflate.stdout_fd = dev_full;
  RunZpipe(&deflate);
  EXPECT_EQ(-1, deflate.result);
  EXPECT_EQ("zpipe: error writing stdout\n", deflate.errors);

  ZpipeRun inflate;
  inflate.decompress = true;
  {
    // The run above sent its stream to /dev/full, so a valid one has to come from a run with the
    // normal pipe.
    ZpipeRun small;
    small.input = "y";
    RunZpipe(&small);
    inflate.input = small.output;
  }
  inflate.stdout_fd = dev_full;
  RunZpipe(&inflate);
  EXPECT_EQ(-1, inflate.result);
  EXPECT_EQ("zpipe: error writing stdout\n", inflate.errors);
  close(dev_full);

  // A directory can be opened but not read.
  const int dir = open(".", O_RDONLY);
  ASSERT_GE(dir, 0);
  ZpipeRun unreadable;
  unreadable.stdin_fd = dir;
  RunZpipe(&unreadable);
  EXPECT_EQ(-1, unreadable.result);
  EXPECT_EQ("zpipe: error reading stdin\n", unreadable.errors);
  // Reusing the object works because RunZpipe clears output and errors before it reads.
  unreadable.decompress = true;
  RunZpipe(&unreadable);
  EXPECT_EQ(-1, unreadable.result);
  EXPECT_EQ("zpipe: error reading stdin\n", unreadable.errors);
  close(dir);
}

}  // namespace publish
