// Message files in the resource-file format. The label message names the
// file's character set ("charset=<name>;language=<lang>"); the version
// message refuses files of an older format (a number from 1 to 99).
#include "utils/messages/tres_res_file.h"

#include <stdlib.h>
#include <string.h>

#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/inst_search.h"
#include "utils/messages/msg_charset_converter.h"
#include "utils/messages/res_file.h"

// The descriptor starts at -1, the value close() and get_text() test for, so both may be called
// before any open().
UTTresResFile::UTTresResFile() : holder_(new res_holder{-1, nullptr}) {
    pthread_mutex_init(&mutex_, nullptr);
    path_[0] = '\0';
    charset_name_[0] = '\0';
}

UTTresResFile::~UTTresResFile() {
    // close() uses the mutex and the holder, so it has to run before either is destroyed.
    close();
    pthread_mutex_destroy(&mutex_);
    delete holder_;
}

int UTTresResFile::open(const char *path) {
    size_t n = strlen(path);
    // A path over 4096 bytes is cut to fit. The holder points at this member copy, so it doesn't
    // depend on the caller's string.
    if (n >= sizeof path_) n = sizeof path_ - 1;
    memcpy(path_, path, n);
    path_[n] = '\0';
    holder_->fd = -1;
    holder_->path = path_;
    is_open = 0;
    if (res_open(holder_) >= 0) {
        int status = 0;
        directory_ = res_dir_load(holder_, &status);
        // A failed load can still return a directory, so close() releases it together with the
        // descriptor.
        if (status != 0)
            close();
        else
            is_open = 1;
    }
    // After a failed load get_text() sees fd -1 and returns 0, so the label of an earlier file is
    // cleared, not kept.
    read_label();
    return is_open;
}

void UTTresResFile::read_label() {
    char label[96];
    charset_name_[0] = '\0';
    charset = nullptr;
    if (get_text(MSG_ID_CHARSET_LABEL, label, sizeof label) == 0) return;
    char *cut = strstr(label, ";language=");
    if (!cut) return;
    *cut = '\0';
    // The prefix "charset=" is 8 characters long: "charset=iso_1;language=us_english" is cut to 13
    // characters and yields "iso_1". Both arrays hold 96 bytes, so the copy fits.
    if (strlen(label) > 8) strcpy(charset_name_, label + 8);
    charset = msg_label_charset(charset_name_);
}

void UTTresResFile::close() {
    pthread_mutex_lock(&mutex_);
    if (directory_ || holder_->fd >= 0) res_close(&directory_, holder_);
    directory_ = nullptr;
    holder_->fd = -1;
    holder_->path = nullptr;
    pthread_mutex_unlock(&mutex_);
    is_open = 0;
    charset = nullptr;
}

size_t UTTresResFile::get_text(uint32_t id, char *buffer, size_t size) {
    if (size == 0) return 0;
    int rc = -1;
    pthread_mutex_lock(&mutex_);
    if (holder_->fd >= 0) rc = res_load_string(&directory_, holder_, id, buffer, size);
    pthread_mutex_unlock(&mutex_);
    // A failed lookup looks the same to the caller as an empty string: length 0 and a terminated
    // buffer.
    if (rc != 0) {
        buffer[0] = '\0';
        return 0;
    }
    return strlen(buffer);
}

size_t UTTresResFile::get_wide_text(uint32_t, uint16_t *buffer, size_t size) {
    if (size > 0) buffer[0] = 0;
    return 0;
}

void UTTresResFile::make_file_name(char *buffer, const char *language_code) {
    const char *cs = process_charset;
    if (!cs) {
        const CharsetDef *def = cs_default_charset(true);
        cs = def ? def->name() : nullptr;
    }
    msg_file_name(buffer, language_code, cs);
}

int UTTresResFile::open_for_language(const char *language_code, const LanguageDef *lang) {
    char name[MSG_FILE_NAME_SIZE];
    char path[4097];
    make_file_name(name, language_code);
    if (inst_find_file(name, path, sizeof path) == 0 || open(path) != 1) return MSG_FILE_NOT_FOUND;
    language = lang;
    char version[256];
    get_text(MSG_ID_FILE_VERSION, version, sizeof version);
    if (!msg_file_version_ok(version)) {
        // The version is itself a message, so it can be checked only once the file is open.
        close();
        return MSG_FILE_VERSION_MISMATCH;
    }
    return MSG_FILE_OPENED;
}
