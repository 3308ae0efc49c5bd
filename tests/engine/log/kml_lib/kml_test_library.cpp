// An archive backup library for the tests: each device is a file named by
// the device name (for the default library, the "devname=" part of the
// device text). A name may carry failures on demand after a '?':
//   fail_open            the open answers 0 with "cannot open device"
//   fail_open_message=ID the open answers 0 with the engine's text of message
//                        ID (through the registered format callback), its
//                        arguments the device name and "device offline"
//   fail_write=N         the N-th write (from 1) fails with "device full at write N"
//   differ               every read gives its first byte flipped
//   stall_write=N        at the N-th write, sends one byte "s" to the file
//   stall_read=N         descriptor named by KML_TEST_STALL_FD and never
//                        returns (a crash test kills the process there)
// Reads must be whole: a short read is a failure ("end of archive"), so a
// truncated archive reaches the engine as the library's error.
// Variants by definition: KML_DEFAULT (the "kml" library: init, fini and
// the register calls), KML_PAD (the product text that asks for padding),
// KML_NO_READ (kml_read missing), KML_BAD_VERSION (interface 0x20000).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/log/backup_library_api.h"

#define KML_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Device {
    int fd = -1;
    int writes = 0;
    int fail_write = 0;
    bool differ = false;
    int reads = 0;
    int stall_write = 0, stall_read = 0;
};

void stall() {
    const char *fd = getenv("KML_TEST_STALL_FD");
    if (fd) {
        const char s = 's';
        (void)!write(atoi(fd), &s, 1);
    }
    for (;;) pause();
}

int g_opens = 0;
kml_format_string_cb g_format = nullptr;

void set_error(kml_error_record *e, const std::string &text) {
    size_t n = text.size() < sizeof(e->text) - 1 ? text.size() : sizeof(e->text) - 1;
    memcpy(e->text, text.data(), n);
    e->text[n] = 0;
    e->length = uint32_t(n);
}

std::string device_file(const char *text) {
    std::string t = text;
#ifdef KML_DEFAULT
    const std::string key = "devname=";
    if (t.compare(0, key.size(), key) == 0) t = t.substr(key.size(), t.find(';') - key.size());
#endif
    return t;
}

}  // namespace

KML_EXPORT void *kml_open(uint32_t device, kml_info_block *info, uint32_t mode, kml_error_record *error, uint32_t) {
    if (!info || device >= info->device_count || info->device_words[device] != 1024) {
        set_error(error, "bad information block");
        return nullptr;
    }
    std::string name = device_file(info->device_texts[device]);
    Device *d = new Device;
    size_t q = name.find('?');
    if (q != std::string::npos) {
        std::string opts = name.substr(q + 1);
        name = name.substr(0, q);
        const size_t fm = opts.find("fail_open_message=");
        if (fm != std::string::npos) {
            delete d;
            const char *args[] = {name.c_str(), "device offline", nullptr};
            char text[512] = "no format callback";
            if (g_format) g_format(uint32_t(atoi(opts.c_str() + fm + 18)), args, text, sizeof(text));
            set_error(error, text);
            return nullptr;
        }
        if (opts.find("fail_open") != std::string::npos) {
            delete d;
            set_error(error, "cannot open device");
            return nullptr;
        }
        size_t fw = opts.find("fail_write=");
        if (fw != std::string::npos) d->fail_write = atoi(opts.c_str() + fw + 11);
        d->differ = opts.find("differ") != std::string::npos;
        size_t sw = opts.find("stall_write=");
        if (sw != std::string::npos) d->stall_write = atoi(opts.c_str() + sw + 12);
        size_t sr = opts.find("stall_read=");
        if (sr != std::string::npos) d->stall_read = atoi(opts.c_str() + sr + 11);
    }
    d->fd = mode == 1 ? open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                      : open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (d->fd < 0) {
        set_error(error, "cannot open " + name + ": " + strerror(errno));
        delete d;
        return nullptr;
    }
    ++g_opens;
    return d;
}

KML_EXPORT int kml_write(void *handle, const void *data, uint32_t length, kml_error_record *error, uint32_t) {
    Device *d = static_cast<Device *>(handle);
    ++d->writes;
    if (d->stall_write && d->writes == d->stall_write) stall();
    if (d->fail_write && d->writes == d->fail_write) {
        set_error(error, "device full at write " + std::to_string(d->writes));
        return 1;
    }
    const char *p = static_cast<const char *>(data);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = write(d->fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            set_error(error, std::string("write failed: ") + strerror(errno));
            return 1;
        }
        done += uint32_t(n);
    }
    return 0;
}

#ifndef KML_NO_READ
KML_EXPORT int kml_read(void *handle, void *buffer, uint32_t length, kml_error_record *error, uint32_t) {
    Device *d = static_cast<Device *>(handle);
    if (d->stall_read && ++d->reads == d->stall_read) stall();
    char *p = static_cast<char *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = read(d->fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set_error(error, std::string("read failed: ") + strerror(errno));
            return 1;
        }
        if (n == 0) {
            set_error(error, "end of archive");
            return 1;
        }
        done += uint32_t(n);
    }
    if (d->differ && length) p[0] = char(p[0] ^ 0x01);
    return 0;
}
#endif

KML_EXPORT int kml_close(void *handle, int, kml_error_record *, uint32_t) {
    Device *d = static_cast<Device *>(handle);
    if (d->fd >= 0) close(d->fd);
    delete d;
    return 0;
}

KML_EXPORT void kml_queryapi(kml_query_record *record) {
#ifdef KML_BAD_VERSION
    record->version = 0x20000;
#else
    record->version = KML_INTERFACE_VERSION;
#endif
#ifdef KML_PAD
    snprintf(record->product, sizeof(record->product), "%s", "'veritas netbackup for kelmar'");
#else
    snprintf(record->product, sizeof(record->product), "%s", "orv test archive library");
#endif
}

KML_EXPORT int kml_defineapi(uint32_t version, uint32_t wanted, kml_error_record *error, uint32_t *words) {
    if (version != KML_INTERFACE_VERSION || wanted != KML_INTERFACE_VERSION || words[0] != 2048 ||
        words[1] != 0x80000) {
        set_error(error, "interface not offered");
        return 1;
    }
    return 0;
}

// How many devices this loaded copy opened (a reloaded library starts at 0).
KML_EXPORT int kml_test_opens() { return g_opens; }

// Every variant takes the engine's message texts.
KML_EXPORT void kml_register_format_string(kml_format_string_cb cb) { g_format = cb; }

#ifdef KML_DEFAULT
namespace {
kml_cancelled_cb g_cancelled = nullptr;
}
KML_EXPORT void kml_register_info_callback(kml_info_cb) {}
KML_EXPORT void kml_register_cancelled(kml_cancelled_cb cb) { g_cancelled = cb; }
KML_EXPORT const char *kml_get_last_error() { return ""; }
KML_EXPORT char InitKmlBackupDLL() { return 1; }
KML_EXPORT void FiniKmlBackupDLL() {}
#endif
