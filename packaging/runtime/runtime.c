/* The AppImage runtime: the ELF program at the head of an AppImage. The SquashFS image of the
 * AppDir follows this program's own ELF end in the same file. The runtime mounts it read-only
 * with squashfuse when FUSE works, else extracts it into a private temporary directory (in
 * TMPDIR, or /tmp when TMPDIR is unusable), runs AppRun there with APPIMAGE, APPDIR, ARGV0,
 * OWD and QUORVEL_APPIMAGE_IDENTITY (the opened image's device and inode) set, waits for it,
 * removes the mount or the directory and exits with AppRun's status. The run holds a lock on
 * its directory until it is gone, so a start after a killed run finds the directory unlocked
 * and removes it. `--appimage-extract` writes the AppDir into ./squashfs-root instead.
 *
 * It links only libc and static libraries, so the image runs wherever its programs do. */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extract.h"
#include "run_dir.h"
#include "say.h"
#include "temp_folder.h"
#include "tree_removal.h"

extern char** environ;

static int fail(const char* what, const char* detail) {
  if (detail)
    say("%s: %s", what, detail);
  else
    say("%s", what);
  return 1;
}

/* Where this file's ELF program ends: past its program headers' contents, its sections and
 * its section header table, whichever lies last. 0 when the file is no 64-bit ELF. */
static uint64_t elf_end(int fd) {
  Elf64_Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) != (ssize_t)sizeof eh) return 0;
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  uint64_t end = eh.e_shoff + (uint64_t)eh.e_shnum * eh.e_shentsize;
  uint64_t ph_end = eh.e_phoff + (uint64_t)eh.e_phnum * eh.e_phentsize;
  if (ph_end > end) end = ph_end;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (pread(fd, &ph, sizeof ph, (off_t)(eh.e_phoff + (uint64_t)i * eh.e_phentsize)) !=
        (ssize_t)sizeof ph)
      return 0;
    if (ph.p_offset + ph.p_filesz > end) end = ph.p_offset + ph.p_filesz;
  }
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (pread(fd, &sh, sizeof sh, (off_t)(eh.e_shoff + (uint64_t)i * eh.e_shentsize)) !=
        (ssize_t)sizeof sh)
      return 0;
    if (sh.sh_type != SHT_NOBITS && sh.sh_offset + sh.sh_size > end)
      end = sh.sh_offset + sh.sh_size;
  }
  return end;
}

/* A program of that name in $PATH, written into `out`; false when there is none. */
static bool find_program(const char* name, char* out, size_t size) {
  const char* path = getenv("PATH");
  if (path == NULL || *path == '\0') path = "/usr/bin:/bin";
  while (*path) {
    const char* colon = strchr(path, ':');
    size_t len = colon ? (size_t)(colon - path) : strlen(path);
    if (len > 0 && (size_t)snprintf(out, size, "%.*s/%s", (int)len, path, name) < size &&
        access(out, X_OK) == 0)
      return true;
    path += len + (colon ? 1 : 0);
  }
  return false;
}

/* Runs argv (the program by its full path) with this environment and waits; true when it
 * exited 0. Its output goes to the null device: a failed mount is not the user's error. The
 * runtime ignores SIGPIPE for itself; the helper gets it back at its default. */
static bool run_quietly(char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void fuse_unmount(const char* dir);

/* Mounts the image on `dir` with squashfuse; true when it says it did. A squashfuse that
 * was started but did not say so may still have mounted the image before it failed: the
 * mount is then undone, so that the unpacking that follows writes into the run's own
 * directory and no mount (nor the squashfuse that serves it) outlives the run. */
static bool fuse_mount(const char* image, uint64_t offset, const char* dir) {
  char squashfuse[PATH_MAX];
  if (access("/dev/fuse", R_OK | W_OK) != 0) return false;
  if (!find_program("squashfuse", squashfuse, sizeof squashfuse)) return false;
  char options[64];
  snprintf(options, sizeof options, "ro,offset=%llu", (unsigned long long)offset);
  char* argv[] = {squashfuse, "-o", options, (char*)image, (char*)dir, NULL};
  if (run_quietly(argv)) return true;
  fuse_unmount(dir);
  return false;
}

static void fuse_unmount(const char* dir) {
  char program[PATH_MAX];
  const char* names[] = {"fusermount3", "fusermount"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (!find_program(names[i], program, sizeof program)) continue;
    /* Lazily: a program started from the image (the agent's uninstall) may still run. */
    char* argv[] = {program, "-u", "-z", (char*)dir, NULL};
    if (run_quietly(argv)) return;
  }
  /* No helper installed: squashfuse could mount without one only with the right to mount, and
   * with that right the mount is undone the same way, lazily. */
  umount2(dir, MNT_DETACH);
}

/* The signals a run passes on to AppRun. Before AppRun runs they are only noted, and the
 * run then removes what it has made and ends. One that was ignored when the runtime started
 * (SIGHUP under nohup, SIGINT and SIGQUIT in a background job of a script) stays ignored, in
 * the runtime and in AppRun: whoever started the image chose so. */
static const int forwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
enum { forwarded_count = sizeof forwarded / sizeof forwarded[0] };
static bool ignored_at_start[forwarded_count];

static volatile sig_atomic_t child_pid = 0;
static volatile sig_atomic_t stop_signal = 0;

static void on_signal(int sig) {
  if (child_pid > 0)
    kill((pid_t)child_pid, sig);
  else
    stop_signal = sig;
}

static void catch_signals(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < forwarded_count; ++i) {
    struct sigaction before;
    ignored_at_start[i] =
        sigaction(forwarded[i], NULL, &before) == 0 && before.sa_handler == SIG_IGN;
    if (!ignored_at_start[i]) sigaction(forwarded[i], &sa, NULL);
  }
}

/* True when the file system of `dir` refuses to run programs (mounted noexec). */
static bool no_exec_under(const char* dir) {
  struct statvfs vfs;
  return statvfs(dir, &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0;
}

/* AppRun in the run directory, which the run starts by this path. */
static const char apprun_name[] = "/AppRun";

/* Runs AppRun and waits for it; its exit status, or 128 and the signal that ended it. A
 * signal that came before AppRun could start ends the run with 128 and that signal. */
static int run_app(const char* appdir, const char* tmp, bool mounted, int argc, char** argv) {
  char apprun[PATH_MAX];
  if ((size_t)snprintf(apprun, sizeof apprun, "%s%s", appdir, apprun_name) >= sizeof apprun)
    return fail("the AppDir's path is too long", appdir);
  char** args = calloc((size_t)argc + 1, sizeof *args);
  if (args == NULL) return fail("out of memory", NULL);
  args[0] = apprun;
  for (int i = 1; i < argc; ++i) args[i] = argv[i];

  sigset_t block, old;
  sigemptyset(&block);
  for (size_t i = 0; i < forwarded_count; ++i) sigaddset(&block, forwarded[i]);
  /* Blocked until the child's pid is known, so no signal is lost in between. */
  sigprocmask(SIG_BLOCK, &block, &old);
  if (stop_signal != 0) {
    sigprocmask(SIG_SETMASK, &old, NULL);
    free(args);
    return 128 + stop_signal;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  /* An ignored one is left out: AppRun inherits it ignored. */
  for (size_t i = 0; i < forwarded_count; ++i)
    if (!ignored_at_start[i]) sigaddset(&defaults, forwarded[i]);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &old);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawn(&pid, apprun, NULL, &attr, args, environ);
  posix_spawnattr_destroy(&attr);
  free(args);
  if (rc != 0) {
    sigprocmask(SIG_SETMASK, &old, NULL);
    if (rc == EACCES && !mounted && no_exec_under(appdir)) {
      say("cannot start AppRun from %s: its file system does not allow running programs; set "
          "TMPDIR to another folder",
          tmp);
      return 1;
    }
    return fail("cannot start AppRun", strerror(rc));
  }
  child_pid = pid;
  sigprocmask(SIG_SETMASK, &old, NULL);
  /* AppRun's end is awaited without reaping it: until it is reaped its pid cannot be given
   * to another process, so a signal passed on meanwhile reaches AppRun or nobody. The reap
   * itself happens with the passed-on signals blocked, and the pid is forgotten first. */
  siginfo_t ended;
  while (waitid(P_PID, (id_t)pid, &ended, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  sigprocmask(SIG_BLOCK, &block, NULL);
  child_pid = 0;
  int status;
  pid_t reaped;
  while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &old, NULL);
  if (reaped < 0) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

/* Removes the run's directory `dir`, open at `lock`, with everything below it. */
static void remove_run_directory(int lock, const char* dir) {
  if (empty_directory(lock)) rmdir(dir);
}

/* Makes this run's directory in TMPDIR, or in /tmp when TMPDIR is unset or unusable, after
 * removing the directories of earlier runs there that are over. `longest_inside` is the
 * length of the image's longest path: the folder must leave room for it below the run's
 * directory, where it is unpacked or mounted. The lock's descriptor (`*folder` names where
 * the directory went, as the user gave it), or -1 after saying why no directory could be
 * made: for each folder tried, or once when no folder can be trusted at all. */
static int make_private_directory(size_t longest_inside, char* dir, size_t size,
                                  const char** folder) {
  /* In a user namespace that does not map this user, the run's own id is the overflow id,
   * which every folder of an unmapped owner reads as too: a folder of another user's would
   * pass for this user's, and nothing tells them apart. */
  uid_t unmapped = overflow_uid();
  if (geteuid() == unmapped) {
    char id[32];
    snprintf(id, sizeof id, "%lu", (unsigned long)unmapped);
    say("cannot make a temporary directory: this user namespace does not map your user (you "
        "run as the overflow id %s), so no folder can be told apart from another user's; start "
        "the AppImage outside the namespace or with your user mapped",
        id);
    return -1;
  }
  const char* tried[2];
  char why[2][PATH_MAX + 128];
  size_t count = 0;
  const char* tmpdir = getenv("TMPDIR");
  if (tmpdir != NULL && tmpdir[0] != '\0' && strcmp(tmpdir, "/tmp") != 0) tried[count++] = tmpdir;
  tried[count++] = "/tmp";
  /* The run's directory, then its longest path: AppRun's, or one the image holds. */
  size_t longest_below = run_directory_length() + sizeof apprun_name - 1;
  if (run_directory_length() + 1 + longest_inside > longest_below)
    longest_below = run_directory_length() + 1 + longest_inside;
  for (size_t i = 0; i < count; ++i) {
    /* The folder's own path from here on: the one checked, with no link in it. */
    char real[PATH_MAX];
    int opened =
        open_temp_folder(tried[i], longest_below, real, sizeof real, why[i], sizeof why[i]);
    if (opened < 0) continue;
    remove_finished_runs(opened, real);
    int lock = make_run_directory(real, dir, size);
    int err = errno;
    close(opened);
    if (lock >= 0) {
      /* The user set TMPDIR for a reason: a run that goes elsewhere says so. */
      if (i > 0)
        say("cannot make a temporary directory in %s: %s; using %s", tried[0], why[0], tried[i]);
      *folder = tried[i];
      return lock;
    }
    snprintf(why[i], sizeof why[i], "%s", strerror(err));
  }
  for (size_t i = 0; i < count; ++i)
    say("cannot make a temporary directory in %s: %s", tried[i], why[i]);
  return -1;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  /* SIGCHLD at its default, whatever the launcher left: ignored (as some language runtimes
   * and supervisors leave it), the kernel would reap every child itself, and no wait for
   * squashfuse, its unmount helper or AppRun could learn how they ended. Every child then
   * starts with it at its default too. Unlike SIGHUP or SIGINT left ignored by nohup or a
   * script, which choose how the run may be ended and so stay ignored in AppRun, an ignored
   * SIGCHLD is no choice about the run: it is a launcher's leftover that would break the
   * waits of AppRun's shell and of every program it starts. */
  struct sigaction child_default;
  memset(&child_default, 0, sizeof child_default);
  child_default.sa_handler = SIG_DFL;
  sigemptyset(&child_default.sa_mask);
  sigaction(SIGCHLD, &child_default, NULL);
  char self[PATH_MAX];
  if (realpath("/proc/self/exe", self) == NULL)
    return fail("cannot find this file", strerror(errno));
  int fd = open(self, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open this file", strerror(errno));
  uint64_t offset = elf_end(fd);
  char magic[4];
  if (offset == 0 || pread(fd, magic, sizeof magic, (off_t)offset) != (ssize_t)sizeof magic ||
      memcmp(magic, "hsqs", 4) != 0) {
    close(fd);
    return fail("this file holds no SquashFS image after its runtime", self);
  }

  if (argc > 1 && strcmp(argv[1], "--appimage-extract") == 0) {
    int rc = extract_image(fd, offset, "squashfs-root", true, NULL);
    close(fd);
    return rc == 0 ? 0 : 1;
  }

  /* The image's longest path, which the run's folder must leave room for, is known before
   * any folder is chosen: a path that does not fit would fail only once AppRun uses it. */
  size_t longest_inside = 0;
  if (longest_image_path(fd, offset, &longest_inside) != 0) {
    close(fd);
    return 1;
  }
  /* From here a signal no longer ends the runtime where it stands: it is noted, and the run
   * removes its directory, extracted in part or not, before it ends. */
  catch_signals();
  char dir[PATH_MAX];
  const char* tmp = NULL;
  int lock = make_private_directory(longest_inside, dir, sizeof dir, &tmp);
  if (lock < 0) {
    close(fd);
    return 1;
  }

  bool mounted = stop_signal == 0 && fuse_mount(self, offset, dir);
  if (!mounted && stop_signal == 0 && extract_image(fd, offset, dir, false, &stop_signal) != 0) {
    if (stop_signal == 0 && (errno == ENOSPC || errno == EDQUOT))
      say("the temporary folder %s is full; free some space there or set TMPDIR to another "
          "folder",
          tmp);
    remove_run_directory(lock, dir);
    close(lock);
    close(fd);
    return stop_signal != 0 ? 128 + stop_signal : 1;
  }
  /* AppRun learns which file the run came from as the runtime opened it (device and inode,
   * in decimal): a file put at the same path since is not this run's image. */
  char identity[64] = "";
  struct stat image;
  if (fstat(fd, &image) == 0)
    snprintf(identity, sizeof identity, "%llu:%llu", (unsigned long long)image.st_dev,
             (unsigned long long)image.st_ino);
  close(fd);

  char owd[PATH_MAX];
  if (getcwd(owd, sizeof owd) != NULL) setenv("OWD", owd, 1);
  setenv("APPIMAGE", self, 1);
  /* Never one inherited from the run that started this one. */
  if (identity[0] != '\0')
    setenv("QUORVEL_APPIMAGE_IDENTITY", identity, 1);
  else
    unsetenv("QUORVEL_APPIMAGE_IDENTITY");
  setenv("APPDIR", dir, 1);
  setenv("ARGV0", argv[0], 1);
  int rc = run_app(dir, tmp, mounted, argc, argv);
  if (mounted) {
    fuse_unmount(dir);
    rmdir(dir);
  } else {
    remove_run_directory(lock, dir);
  }
  /* Released only now: until the directory is gone, another start leaves it alone. */
  close(lock);
  return rc;
}
