/* The private directory of one run (where the image is mounted or extracted), and the
 * clean-up of the directories that earlier runs could not remove themselves. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

/* Makes a new run directory (mode 0700) in the folder `tmp`, writes its path into `dir` and
 * returns a descriptor that holds the directory's lock for as long as it stays open: the
 * run keeps it until it has removed the directory. -1 with errno set when none can be made. */
int make_run_directory(const char* tmp, char* dir, size_t size);

/* How much a run directory adds to its folder's path: a "/" and the directory's name. */
size_t run_directory_length(void);

/* Removes the run directories of this user in the folder `tmp` (open at `folder`) whose run
 * is over: a directory whose lock nobody holds (its runtime was killed, or ended by a signal
 * in the middle of its clean-up) and from which no program runs any more. A live run's directory,
 * another user's, a link, and one with a file system mounted on it are left alone; a file system
 * mounted below a finished run's directory stays with the directories that lead to it. */
void remove_finished_runs(int folder, const char* tmp);
