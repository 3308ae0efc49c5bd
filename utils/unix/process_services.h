// Process services: daemon start with a start-status pipe, signal handlers,
// one member of a System V semaphore set, directories from the environment,
// and two cached process facts.
//
// daemonize runs at start-up before other threads exist. The daemon's umask is
// 077, never 0: files the server creates get at most the owner's rights unless
// a caller sets explicit modes (chmod) for a file that others must read.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

// Forks. The parent: with a status descriptor (>= 0) it reads the two start
// status bytes the daemon writes there (restarting while interrupted; another
// read error stores -2; a short read leaves *status as it was) and answers 1;
// without one it exits with status 0. The child starts a new session and
// forks again; the middle process exits with 0; the daemon (grandchild) sets
// umask 077 and answers 1. Failures answer 0 in the process that saw them.
// Parent and daemon both answer 1: a caller tells them apart by its process
// id, which only the parent keeps.
int daemonize(int status_fd, int16_t *status);

typedef void (*signal_handler_fn)(int, siginfo_t *, void *);
// sigaction with the handler, a mask of just that signal, SA_RESTART and
// SA_SIGINFO. *old (when given) gets the previous handler, or null when the
// previous disposition was SIG_ERR, SIG_DFL, SIG_IGN or SIG_HOLD.
bool signal_install(int sig, signal_handler_fn handler, signal_handler_fn *old);

struct sysv_sem_ref {
    int set_id;
    int member;
};
bool sysv_sem_set(const sysv_sem_ref &ref, int value);
bool sysv_sem_set_one(const sysv_sem_ref &ref);
// -1 on the member with SEM_UNDO, restarted while interrupted.
bool sysv_sem_wait(const sysv_sem_ref &ref);
bool sysv_sem_positive(const sysv_sem_ref &ref);

// HOME (unless from_passwd or HOME is unset), else the password database
// entry of the real user; one trailing '/' removed. False when neither gives
// a directory or it does not fit the buffer.
bool home_dir(char *buffer, size_t size, bool from_passwd);
bool home_dir_from_passwd(char *buffer, size_t size);

// OVDIR, else ORVANE10 (install) / KELMAR (company): at most 4095
// characters (longer sets ENAMETOOLONG and gives the empty text), all trailing
// '/' removed. Answers the end of the text; *removed gets how many went. An
// unset variable gives the empty text. buffer holds 4096 bytes.
char *install_dir_from_env(char *buffer, int *removed);
char *company_dir_from_env(char *buffer, int *removed);

// sysconf(_SC_OPEN_MAX), cached; 256 when the system reports 0 or less.
long open_file_limit();
// "pthread_self" exists among the process's symbols and answers non-zero.
bool threads_present();
