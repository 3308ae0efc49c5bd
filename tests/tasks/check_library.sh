#!/bin/sh
# Checks the built support library from outside: an i386 shared object
# whose dynamic symbol table holds the C interface and no C++ internals,
# and which prints its version record when ORVIX_VERSION_INFO is set.
# Usage: check_library.sh <liborvtasks.so> <a program linked to it>
set -u
lib=$1
prog=$2
fail=0
say() { echo "check_library: $*"; fail=1; }

case "$(file -b "$lib")" in
  "ELF 32-bit LSB shared object, Intel 80386"*) ;;
  *) say "file says: $(file -b "$lib")" ;;
esac

symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
for name in OS_Init OS_Fini OS_Me OS_Attach_Thread OS_Detach_Thread OS_End_Thread OS_Wakeup \
    OS_End_Thread_Wakeup OS_WaitEx OS_Wait OS_SetTLS OS_GetTLS OS_WaitOnThreadTermination \
    OS_TerminateThread OS_ThreadWalk OS_Begin_Thread_Attachable tracking_pthread_create \
    thread_will_return thread_cleanup \
    ut_safe_pthread_mutex_init ut_safe_pthread_mutex_destroy ut_safe_pthread_mutex_alloc \
    ut_safe_pthread_mutex_clean ut_safe_pthread_cond_init ut_safe_pthread_cond_destroy \
    ut_safe_pthread_cond_alloc ut_safe_pthread_cond_clean OS_MutexInit OS_MutexGet OS_MutexGive \
    OS_MutexTryGet OS_MutexFini ut_pthread_open_semaphore ut_pthread_signal_semaphore \
    ut_pthread_waiton_semaphore ut_pthread_test_semaphore ut_pthread_reset_semaphore \
    ut_pthread_close_semaphore UT_Vmutex_Create OS_SetRunningAsEngine OS_GetTmpCleanerMutex \
    OS_GiveTmpCleanerMutex OS_SetRootPid OS_ResetRootPid OS_GetRootPid OS_SetEngineName \
    OS_IsEngineName sysv_open_semaphore sysv_close_semaphore sysv_list_is_empty \
    ut_onsig_install_signal_handlers ut_onsig_call_add ut_onsig_call_del ut_onsig_call_now \
    ut_onsig_will_do_cleanup ut_want_no_core UnixForkProtection_Init UnixForkProtection_IsChild \
    UnixForkProtection_Reset ut_MsgPrint_Register ut_MsgPrint ut_MsgPrintf ut_ErrPrint_Register \
    ut_ErrPrint ut_ErrPrintf; do
  echo "$symbols" | grep -qx "$name" || say "missing export $name"
done
# Everything exported carries one of the interface's prefixes.
for name in $symbols; do
  case "$name" in
    OS_*|ut_*|UT_Vmutex_Create|sysv_*|UnixForkProtection_*|tracking_pthread_create|thread_will_return|thread_cleanup) ;;
    *) say "unexpected export $name" ;;
  esac
done
# The internals (memory wrappers, signal handler, list set-up) stay hidden.
for name in mem_alloc mem_free os_signal_handler sysv_sema_list_create env_copy tasks_library_init; do
  echo "$symbols" | grep -qx "$name" && say "internal $name is exported"
done

out=$(ORVIX_VERSION_INFO=1 "$prog" --gtest_filter=Frame.* 2>&1 >/dev/null)
echo "$out" | grep -q "^liborvtasks.so version 10.0.1.3715" || say "no version record with ORVIX_VERSION_INFO set: $out"
out=$(env -u ORVIX_VERSION_INFO "$prog" --gtest_filter=Frame.* 2>&1 >/dev/null)
echo "$out" | grep -q "version 10.0.1.3715" && say "version record printed without ORVIX_VERSION_INFO"

[ $fail -eq 0 ] && echo "check_library: ok"
exit $fail
