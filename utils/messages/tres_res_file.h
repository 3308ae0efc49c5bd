// UTTresResFile: a message file in the resource-file format, read through
// the resource-file reader. Fetches are serialised by the file's mutex
// because one descriptor (and its position) serves every thread.
// States: closed (fd -1, no directory, is_open 0) -> open (descriptor and
// directory, is_open 1) -> closed by close() or destruction.
#pragma once
#include <pthread.h>

#include "utils/messages/msg_catalog.h"

struct res_dir;
struct res_holder;

class UTTresResFile : public UTResFile {
public:
    UTTresResFile();
    ~UTTresResFile() override;
    // Opens the file and reads its directory; reads the character-set label
    // (message 8643) either way. Returns is_open.
    int open(const char *path) override;
    void close() override;
    size_t get_text(uint32_t id, char *buffer, size_t size) override;
    size_t get_wide_text(uint32_t id, uint16_t *buffer, size_t size) override;
    // The file name of a language under the process character set.
    void make_file_name(char *buffer, const char *language_code) override;

    // Finds the language's file with the installation file search and opens
    // it: MSG_FILE_OPENED, MSG_FILE_NOT_FOUND (missing or unreadable) or
    // MSG_FILE_VERSION_MISMATCH (message 5000 is a number from 1 to 99; the
    // file is closed again).
    int open_for_language(const char *language_code, const LanguageDef *language = nullptr);

    // The character set that picks the file variant of ja, zh and de; none
    // means the process character set (environment override allowed).
    const char *process_charset = nullptr;
    // The set named by the file's label (message 8643), "" when it has none.
    const char *charset_name() const { return charset_name_; }

private:
    void read_label();

    res_holder *holder_;
    res_dir *directory_ = nullptr;
    pthread_mutex_t mutex_;
    char path_[4097];
    char charset_name_[96];
};
