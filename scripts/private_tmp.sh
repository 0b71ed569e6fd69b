# Sourced by the test wrappers, inside their private mount namespace.
#
# make_tmp_private: gives the namespace a /tmp of its own, a fresh tmpfs, so
# that whatever the run creates there (the wrapper's work folder, the
# servers' scratch folders) goes with the namespace, however the run ends: a
# killed run leaves nothing in the machine's /tmp. It is bounded, as it takes
# memory: the largest user among the tests, the client library's end-to-end
# check, needs about 300 MiB; KELVO_PRIVATE_TMP_SIZE (tmpfs' size option, 1g
# by default) gives more, to the benchmarks' larger repositories. The test
# programs' sandboxes are on disk (test/common/env.cc).
# Every entry that the machine's /tmp holds stays reachable at its path,
# bound back in place, since the source tree, the build directory and the
# working directory may well be below /tmp.
make_tmp_private() {
  local old src dst
  # Beneath the tmpfs, this descriptor still reaches the machine's /tmp.
  exec {old}</tmp || return 1
  if ! mount -t tmpfs -o "mode=1777,size=${KELVO_PRIVATE_TMP_SIZE:-1g}" kelvo_tmp /tmp; then
    exec {old}<&-
    return 1
  fi
  local glob_options
  glob_options=$(shopt -p dotglob nullglob)
  shopt -s dotglob nullglob
  for src in "/proc/$$/fd/$old"/*; do
    dst=/tmp/${src##*/}
    if [ -L "$src" ]; then
      ln -s "$(readlink "$src")" "$dst"
      continue
    fi
    if [ -d "$src" ]; then mkdir "$dst"; else : > "$dst"; fi
    # Taken as it is: resolved, the descriptor's path would name the new /tmp.
    # An entry removed meanwhile fails to bind and loses its mount point.
    if ! mount --no-canonicalize --rbind "$src" "$dst" 2>/dev/null; then
      rmdir "$dst" 2>/dev/null || rm -f "$dst"
    fi
  done
  eval "$glob_options"
  exec {old}<&-
  # A working directory below /tmp is taken up again through the new /tmp.
  cd "$PWD" || return 1
}
