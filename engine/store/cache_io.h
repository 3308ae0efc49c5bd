// Page I/O of the cache: the pool of I/O control blocks (IOCBs) that carry
// one read, one write or one group read of an entry between the cache and
// its database file. While an I/O is in flight the entry's state names its
// IOCB, so no task uses the image; the task that started the I/O holds the
// IOCB's lock until the I/O is completed (cache_iocb_finish), and any other
// task that needs the entry completes it through cache_wait_entry_io.
#pragma once
#include <stdint.h>

struct CacheInfo;
