/*
 * Lists a directory tree with readdir and lstat and turns each entry into a call of the delegate's
 * member function for its type. The user constructs the object, assigns the callbacks it needs and
 * then calls Recurse, which checks the setup and starts DoRecursion. For a subdirectory the order
 * is prefix, enter, contents, leave, postfix; the middle three happen only if it is descended
 * into. The traversal keeps no state of its own between calls, so results have to be collected in
 * the delegate. Failing system calls on a directory or entry end in a panic, not in a return
 * value.
 */
#ifndef KELVO_FS_TRAVERSAL_H_
#define KELVO_FS_TRAVERSAL_H_

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cassert>
#include <cstring>
#include <string>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"

// Walks a directory tree depth-first and reports every entry to member
// functions of a delegate. Symbolic links are never followed. Paths handed
// to the delegate are relative to relative_to_directory.
template <class T>
class FileSystemTraversal {
 public:
  typedef void (T::*VoidCallback)(const std::string &relative_path,
                                  const std::string &dir_name);
  typedef bool (T::*BoolCallback)(const std::string &relative_path,
                                  const std::string &dir_name);

  // Assign before calling Recurse; unset callbacks are skipped. The starting directory is reported
  // to the enter and leave callbacks too, with an empty dir_name.
  VoidCallback fn_enter_dir;
  VoidCallback fn_leave_dir;
  VoidCallback fn_new_file;
  VoidCallback fn_new_symlink;
  VoidCallback fn_new_socket;
  VoidCallback fn_new_block_dev;
  VoidCallback fn_new_character_dev;
  VoidCallback fn_new_fifo;
  // True: the entry is skipped entirely.
  BoolCallback fn_ignore_file;
  // True (or unset): descend into the subdirectory, if recursive.
  BoolCallback fn_new_dir_prefix;
  // Called after a subdirectory, whether or not it was descended into.
  VoidCallback fn_new_dir_postfix;

  FileSystemTraversal(T *delegate, const std::string &relative_to_directory,
                      const bool recurse)
      : fn_enter_dir(NULL),
        fn_leave_dir(NULL),
        fn_new_file(NULL),
        fn_new_symlink(NULL),
        fn_new_socket(NULL),
        fn_new_block_dev(NULL),
        fn_new_character_dev(NULL),
        fn_new_fifo(NULL),
        fn_ignore_file(NULL),
        fn_new_dir_prefix(NULL),
        fn_new_dir_postfix(NULL),
        delegate_(delegate),
        relative_to_directory_(relative_to_directory),
        recurse_(recurse) {}

  void Recurse(const std::string &dir_path) const {
    // A traversal that reports nothing is taken for a setup mistake. fn_ignore_file and
    // fn_new_dir_postfix alone do not satisfy this check.
    assert(fn_enter_dir != NULL || fn_leave_dir != NULL ||
           fn_new_file != NULL || fn_new_symlink != NULL ||
           fn_new_dir_prefix != NULL || fn_new_block_dev != NULL ||
           fn_new_character_dev != NULL || fn_new_fifo != NULL ||
           fn_new_socket != NULL);
    // GetRelativePath cuts by length without comparing, so the prefix has to match here. The test
    // compares plain text and resolves neither links nor "..".
    assert(relative_to_directory_.length() == 0 ||
           dir_path.substr(0, relative_to_directory_.length()) ==
               relative_to_directory_);
    DoRecursion(dir_path, "");
  }

  // Cuts the base directory and the slash after it. With the base "/srv/data" (length 9),
  // "/srv/data/a/b" becomes "a/b" through substr(10), and the base itself becomes "". The base
  // must have no trailing slash, because the extra character skipped would then belong to the
  // name. An empty base leaves the path unchanged.
  std::string GetRelativePath(const std::string &absolute_path) const {
    const size_t len = relative_to_directory_.length();
    if (len >= absolute_path.length()) return "";
    if (len == 0) return absolute_path;
    if (len == 1) {
      return (relative_to_directory_ == "/") ? absolute_path.substr(1) : "";
    }
    return absolute_path.substr(len + 1);
  }

 private:
  class DirCloser {
   public:
    explicit DirCloser(DIR *dip) : dip_(dip) {}
    ~DirCloser() { Close(); }
    void Close() {
      // Resetting the pointer makes a second Close harmless, so the destructor can follow an
      // explicit call.
      if (dip_ != NULL) closedir(dip_);
      dip_ = NULL;
    }

   private:
    DirCloser(const DirCloser &);
    DirCloser &operator=(const DirCloser &);
    DIR *dip_;
  };

  static const int kLogTraceMask = kLogStdout | kLogShowSource | kLogVerbose;

  // Handles one directory and calls itself for subdirectories. Parent and name stay separate
  // because the callbacks take them separately: "/srv" and "a" open "/srv/a", while the first call
  // has an empty name and opens parent_path itself. Each level keeps its directory stream open
  // during the descent, so deep trees use one descriptor per level.
  void DoRecursion(const std::string &parent_path,
                   const std::string &dir_name) const {
    const std::string path =
        dir_name.empty() ? parent_path : (parent_path + "/" + dir_name);
    LogKelvo(kLogFsTraversal, kLogTraceMask, "entering %s (%s -- %s)",
             path.c_str(), parent_path.c_str(), dir_name.c_str());

    DIR *dip = opendir(path.c_str());
    if (dip == NULL) {
      PANIC(kLogKelvo, kLogStderr,
            "Failed to open %s (%d).\nPlease check directory permissions.",
            path.c_str(), errno);
    }
    // Panics throw: the guard keeps the directory from leaking.
    DirCloser dir_closer(dip);
    Notify(fn_enter_dir, parent_path, dir_name);

    struct dirent *dit;
    while ((dit = readdir(dip)) != NULL) {
      if ((strcmp(dit->d_name, ".") == 0) || (strcmp(dit->d_name, "..") == 0))
        continue;
      // Copied because the next readdir may overwrite the entry.
      const std::string name(dit->d_name);

      // An unset callback must not reach Notify, which would answer true and so skip every entry.
      if (fn_ignore_file != NULL) {
        // Asked before lstat, so an ignored entry is never examined and cannot cause the panic
        // below.
        if (Notify(fn_ignore_file, path, name)) {
          LogKelvo(kLogFsTraversal, kLogTraceMask, "ignoring %s/%s",
                   path.c_str(), name.c_str());
          continue;
        }
      } else {
        LogKelvo(kLogFsTraversal, kLogTraceMask,
                 "not ignoring %s/%s (fn_ignore_file not set)", path.c_str(),
                 name.c_str());
      }

      const std::string entry_path = path + "/" + name;
      struct stat info;
      // lstat describes a symbolic link itself, so a link to a directory is reported as a link and
      // not descended into.
      if (lstat(entry_path.c_str(), &info) != 0) {
        PANIC(kLogKelvo, kLogStderr, "failed to lstat '%s' errno: %d",
              entry_path.c_str(), errno);
      }

      if (S_ISDIR(info.st_mode)) {
        LogKelvo(kLogFsTraversal, kLogTraceMask, "passing directory %s/%s",
                 path.c_str(), name.c_str());
        // The callback comes first in the condition, so the delegate hears of subdirectories even
        // when recurse_ is false.
        if (Notify(fn_new_dir_prefix, path, name) && recurse_)
          DoRecursion(path, name);
        Notify(fn_new_dir_postfix, path, name);
      } else if (S_ISREG(info.st_mode)) {
        LogKelvo(kLogFsTraversal, kLogTraceMask, "passing regular file %s/%s",
                 path.c_str(), name.c_str());
        Notify(fn_new_file, path, name);
      } else if (S_ISLNK(info.st_mode)) {
        LogKelvo(kLogFsTraversal, kLogTraceMask, "passing symlink %s/%s",
                 path.c_str(), name.c_str());
        Notify(fn_new_symlink, path, name);
      } else if (S_ISSOCK(info.st_mode)) {
        LogKelvo(kLogFsTraversal, kLogTraceMask, "passing socket %s/%s",
                 path.c_str(), name.c_str());
        Notify(fn_new_socket, path, name);
      } else if (S_ISBLK(info.st_mode)) {
        LogKelvo(kLogFsTraversal, kLogTraceMask, "passing block-device %s/%s",
                 path.c_str(), name.c_str());
        Notify(fn_new_block_dev, path, name);
      } else if (S_ISCHR(info.st_mode)) {
        LogKelvo(kLogFsTraversal, kLogTraceMask,
                 "passing character-device %s/%s", path.c_str(), name.c_str());
        Notify(fn_new_character_dev, path, name);
      } else if (S_ISFIFO(info.st_mode)) {
        LogKelvo(kLogFsTraversal, kLogTraceMask, "passing FIFO %s/%s",
                 path.c_str(), name.c_str());
        Notify(fn_new_fifo, path, name);
      } else {
        LogKelvo(kLogFsTraversal, kLogTraceMask, "unknown file type %s/%s",
                 path.c_str(), name.c_str());
      }
    }

    // Closed before the last callback, so the delegate runs without this stream being open, for
    // instance if it removes the directory.
    dir_closer.Close();
    LogKelvo(kLogFsTraversal, kLogTraceMask, "leaving %s", path.c_str());
    Notify(fn_leave_dir, parent_path, dir_name);
  }

  // Null counts as true, which makes descending the default for an unset fn_new_dir_prefix. The
  // type of the callback selects between the two overloads.
  bool Notify(const BoolCallback callback, const std::string &parent_path,
              const std::string &entry_name) const {
    return (callback == NULL)
               ? true
               : (delegate_->*callback)(GetRelativePath(parent_path),
                                        entry_name);
  }

  void Notify(const VoidCallback callback, const std::string &parent_path,
              const std::string &entry_name) const {
    if (callback != NULL) {
      (delegate_->*callback)(GetRelativePath(parent_path), entry_name);
    }
  }

  // Not owned; it has to outlive the traversal.
  T *delegate_;
  std::string relative_to_directory_;
  bool recurse_;
};

#endif  // KELVO_FS_TRAVERSAL_H_
