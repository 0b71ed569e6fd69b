/*
 * Prepares and times the work that benchmarks compare: a reproducible file tree, an ostree commit
 * of it as the peer, and a publish of it into a fresh local repository. GenerateTree() fills the
 * tree once and leaves a stamp for later runs. On a RepositoryBuilder, Create() has to succeed
 * first: it makes the repository and mounts an overlay on its spool area. Publish() then copies a
 * tree into that union and has the publisher sync and publish it. Both work on settings_ and
 * mounted_, and both refresh the root hash and revision in repository_.
 */
#include "bench/bench_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/manifest.h"
#include "kelvo/prng.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

namespace bench {

namespace {

// Compared in full with the stamp, so change this text whenever the constants below or FillFile()
// change; otherwise an old tree is taken for the current one.
const char *kTreeVersion = "kelvo bench tree 1\n";
const unsigned kNumDirs = 256;
// At a mean of 32.5 KiB these come to about 508 MiB, nearly as much as the large files with 512
// MiB.
const unsigned kNumSmallFiles = 16000;
const unsigned kNumLargeFiles = 4;
const uint64_t kLargeFileSize = 128ull * 1024 * 1024;

bool WriteAll(const std::string &path, const std::string &content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = SafeWrite(fd, content.data(), content.size());
  // close() stands first so that the descriptor is released even after a failed write; its result
  // counts because some file systems report write errors only there.
  return (close(fd) == 0) && ok;
}

// Half of the files are random bytes, the other half text that repeats
// with small variations, as sources and documents do.
void FillFile(Prng *prng, unsigned index, uint64_t size, std::string *out) {
  out->clear();
  out->reserve(size);
  if (index % 2 == 0) {
    for (uint64_t i = 0; i < size; ++i)
      out->push_back(static_cast<char>(prng->Next(256)));
    return;
  }
  unsigned line = 0;
  while (out->size() < size) {
    // With ten digits for each number a line has 84 characters, so the buffer never cuts one.
    char buf[160];
    snprintf(buf, sizeof(buf),
             "%u:%u the quick brown fox jumps over the lazy dog, value=%u\n",
             index, line++, prng->Next(1000000));
    out->append(buf);
  }
  // The loop stops at or past size; cutting gives the exact length, so the file may end in
  // mid-line.
  out->resize(size);
}

}  // anonymous namespace


bool GenerateTree(const std::string &root, const std::string &tree) {
  const std::string stamp = root + "/complete";
  std::string content;
  const int fd = open(stamp.c_str(), O_RDONLY);
  if (fd >= 0) {
    const bool read = SafeReadToString(fd, &content);
    close(fd);
    // The stamp alone decides; the tree itself is not looked at.
    if (read && content == kTreeVersion) return true;
  }
  printf("generating the tree in %s ...\n", tree.c_str());
  fflush(stdout);
  RemoveTree(tree);
  if (!MkdirDeep(tree, 0755)) return false;
  // One generator with a fixed seed supplies sizes and contents in sequence, so an added, dropped
  // or reordered draw changes what is generated after it.
  Prng prng;
  prng.InitSeed(20261219);
  std::string data;
  for (unsigned d = 0; d < kNumDirs; ++d) {
    char name[8];
    snprintf(name, sizeof(name), "/d%02x", d);
    if (!MkdirDeep(tree + name, 0755)) return false;
  }
  for (unsigned i = 0; i < kNumSmallFiles; ++i) {
    const uint64_t size = 1024 + prng.Next(63 * 1024 + 1);
    FillFile(&prng, i, size, &data);
    char name[32];
    // File 300 becomes /d2c/f00300, as 300 % 256 is 44. The first 128 directories get 63 files and
    // the others 62. Because 256 is even, a directory holds either only random files or only text
    // files.
    snprintf(name, sizeof(name), "/d%02x/f%05u", i % kNumDirs, i);
    if (!WriteAll(tree + name, data)) return false;
  }
  for (unsigned i = 0; i < kNumLargeFiles; ++i) {
    FillFile(&prng, i, kLargeFileSize, &data);
    if (!WriteAll(tree + "/large" + StringifyInt(i), data)) return false;
  }
  // Written last, so a run that stops earlier leaves no matching stamp and the next one starts
  // over. root must exist by now, as it does when tree lies below it.
  return WriteAll(stamp, kTreeVersion);
}

// Adds to both results, so the caller sets *bytes to zero beforehand. The order is that of
// readdir(), which is not sorted, and directories that cannot be opened are skipped silently.
void ListFiles(const std::string &dir, std::vector<std::string> *files,
               uint64_t *bytes) {
  DIR *d = opendir(dir.c_str());
  if (d == NULL) return;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat info;
    // lstat() does not follow symbolic links: they are neither listed nor entered, so a link to a
    // parent directory cannot cause endless recursion.
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      ListFiles(path, files, bytes);
    } else if (S_ISREG(info.st_mode)) {
      files->push_back(path);
      *bytes += info.st_size;
    }
  }
  closedir(d);
}

void ReadOnce(const std::vector<std::string> &files) {
  std::vector<char> buf(1 << 20);
  for (unsigned i = 0; i < files.size(); ++i) {
    const int fd = open(files[i].c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (read(fd, &buf[0], buf.size()) > 0) {
    }
    close(fd);
  }
}

// Pid 0 means the calling thread; threads and children inherit the mask when they are created, so
// call this before starting workers. With ncores 0 the mask is empty and the kernel refuses it.
bool SetCores(unsigned ncores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < ncores; ++i) CPU_SET(i, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

namespace {

double RusageSeconds(int who) {
  struct rusage usage;
  if (getrusage(who, &usage) != 0) return 0;
  // Whole seconds and microseconds are summed separately, which needs no carry: 1.6 s user and 0.7
  // s system give 1 + 0 + 1300000 / 1e6 = 2.3.
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // anonymous namespace

double CpuSeconds() { return RusageSeconds(RUSAGE_SELF); }
double ChildCpuSeconds() { return RusageSeconds(RUSAGE_CHILDREN); }

// Deletes whatever is at repo before it starts. If init or config fails, *cpu stays untouched; a
// failed commit still sets it.
double TimeOstreeCommit(const std::string &repo, const std::string &tree,
                        double *cpu) {
  RemoveTree(repo);
  std::vector<std::string> init;
  init.push_back("ostree");
  init.push_back("init");
  init.push_back("--repo=" + repo);
  init.push_back("--mode=archive");
  if (RunQuiet(init) != 0) return -1;
  std::vector<std::string> config;
  config.push_back("ostree");
  config.push_back("config");
  config.push_back("--repo=" + repo);
  config.push_back("set");
  config.push_back("core.fsync");
  config.push_back("false");
  if (RunQuiet(config) != 0) return -1;
  std::vector<std::string> commit;
  commit.push_back("ostree");
  commit.push_back("commit");
  commit.push_back("--repo=" + repo);
  commit.push_back("--branch=bench");
  commit.push_back("--tree=dir=" + tree);
  // Read after init and config have been waited for, so the difference covers the commit alone.
  const double cpu_start = ChildCpuSeconds();
  const double start = Now();
  const int retval = RunQuiet(commit);
  const double elapsed = Now() - start;
  if (cpu != NULL) *cpu = ChildCpuSeconds() - cpu_start;
  RemoveTree(repo);
  return (retval == 0) ? elapsed : -1;
}


// The paths in repository_ are fixed here; root_hash and revision stay empty and 0 until Create()
// fills them.
RepositoryBuilder::RepositoryBuilder(const std::string &dir,
                                     const PublishOptions &options)
    : options_(options),
      settings_(new publish::SettingsPublisher(options.fqrn)),
      mounted_(false) {
  repository_.fqrn = options.fqrn;
  repository_.dir = dir;
  repository_.storage_dir = dir + "/srv";
  repository_.url = "file://" + repository_.storage_dir;
  repository_.public_key = dir + "/keys/" + options.fqrn + ".pub";
}

// Unmount() takes the mount point from settings_, so it has to run before the delete.
RepositoryBuilder::~RepositoryBuilder() {
  Unmount();
  delete settings_;
}

// Writes to the union land in the scratch directory while the read-only side stays unchanged. The
// overlay needs its upper and work directories on the same file system.
bool RepositoryBuilder::Mount() {
  const publish::SettingsSpoolArea &spool_area =
      settings_->transaction().spool_area();
  const std::string options = "lowerdir=" + spool_area.readonly_mnt() +
                              ",upperdir=" + spool_area.scratch_dir() +
                              ",workdir=" + spool_area.ovl_work_dir();
  if (mount("overlay", spool_area.union_mnt().c_str(), "overlay", 0,
            options.c_str()) != 0) {
    fprintf(stderr, "cannot mount the overlay on %s (errno %d)%s\n",
            spool_area.union_mnt().c_str(), errno,
            (getenv("KELVO_TEST_NETNS") == NULL)
                ? ": run it through scripts/bench"
                : "");
    return false;
  }
  mounted_ = true;
  return true;
}

// Does nothing without a mount, so the destructor may call it after a failed Create().
void RepositoryBuilder::Unmount() {
  if (!mounted_) return;
  umount(settings_->transaction().spool_area().union_mnt().c_str());
  mounted_ = false;
}

bool RepositoryBuilder::Create() {
  const std::string &dir = repository_.dir;
  if (!MkdirDeep(dir, 0755)) {
    fprintf(stderr, "cannot create %s\n", dir.c_str());
    return false;
  }
  // The publisher's default locations lie below dir, so that nothing of
  // the machine's own publisher configuration is read or changed.
  publish::SystemPaths *paths = publish::GetSystemPaths();
  // These have to be set before Publisher::Create() runs below.
  paths->spool_root = dir + "/system/spool";
  paths->storage_root = dir + "/system/srv";
  paths->keychain_dir = dir + "/system/keys";
  paths->union_root = dir + "/system/union";
  paths->suid_helper = dir + "/system/no_suid_helper";
  paths->enter_marker = dir + "/system/.kelvoenter";
  paths->config_dir = dir + "/system/repositories.d";
  paths->server_local = dir + "/system/server.local";

  try {
    publish::SettingsPublisher *s = settings_;
    s->SetIsSilent(true);
    s->SetOwner(geteuid(), getegid());
    s->GetStorage()->MakeLocal(repository_.storage_dir);
    s->GetTransaction()->GetSpoolArea()->SetSpoolArea(dir + "/spool");
    s->GetTransaction()->GetSpoolArea()->SetUnionMount(dir + "/spool/union");
    s->GetKeychain()->SetKeychainDir(dir + "/keys");
    s->SetUrl(repository_.url);
    s->GetTransaction()->SetLayoutRevision(
        publish::Publisher::kRequiredLayoutRevision);
    s->GetTransaction()->SetHashAlgorithm(options_.hash_algorithm);
    s->GetTransaction()->SetCompressionAlgorithm(options_.compression);
    UniquePtr<publish::Publisher> publisher(publish::Publisher::Create(*s));
    repository_.root_hash = publisher->manifest()->catalog_hash().ToString();
    repository_.revision = publisher->manifest()->revision();
    // Set after Publisher::Create(), which therefore gets the settings without this type; the
    // publisher opened in Publish() gets them with it.
    s->GetTransaction()->SetUnionFsType("overlayfs");
  } catch (const std::runtime_error &e) {
    fprintf(stderr, "cannot create the repository in %s: %s\n", dir.c_str(),
            e.what());
    return false;
  }
  // The publisher from the try block is already destroyed when the union is mounted.
  return Mount();
}

// times may be NULL. On failure it can hold the values of the steps that were finished.
bool RepositoryBuilder::Publish(const std::string &tree, PublishTimes *times) {
  if (!mounted_) return false;
  PublishTimes local_times;
  if (times == NULL) times = &local_times;
  try {
    UniquePtr<publish::Publisher> publisher(
        new publish::Publisher(*settings_, true));
    double cpu = CpuSeconds();
    double start = Now();
    publisher->Transaction();
    times->transaction = Now() - start;
    times->cpu = CpuSeconds() - cpu;

    std::vector<std::string> copy;
    copy.push_back("cp");
    copy.push_back("-a");
    // The trailing "/." makes cp copy the contents of tree, hidden files included, and not the
    // directory itself.
    copy.push_back(tree + "/.");
    copy.push_back(settings_->transaction().spool_area().union_mnt() + "/");
    if (RunQuiet(copy) != 0) {
      fprintf(stderr, "cannot copy %s into the union\n", tree.c_str());
      // The transaction is already open at this point, so it is given up before returning.
      publisher->Abort();
      return false;
    }
    // The copy's write-back belongs to the copy, not to the sync.
    sync();

    // Both clocks restart here to leave out the copy and the flush. The processor time then runs
    // on across Sync() and Publish(), while the elapsed time is taken for each.
    cpu = CpuSeconds();
    start = Now();
    publisher->Sync();
    times->sync = Now() - start;
    start = Now();
    publisher->Publish();
    times->publish = Now() - start;
    times->cpu += CpuSeconds() - cpu;
    repository_.root_hash = publisher->manifest()->catalog_hash().ToString();
    repository_.revision = publisher->manifest()->revision();
  } catch (const std::runtime_error &e) {
    fprintf(stderr, "cannot publish %s: %s\n", tree.c_str(), e.what());
    return false;
  }
  return true;
}


// The builder goes out of scope on return, which unmounts the union but keeps the files.
// *repository is written only on success.
bool PublishTree(const std::string &dir, const std::string &tree,
                 const PublishOptions &options,
                 PublishedRepository *repository) {
  RepositoryBuilder builder(dir, options);
  if (!builder.Create() || !builder.Publish(tree, NULL)) return false;
  *repository = builder.repository();
  return true;
}

}  // namespace bench
