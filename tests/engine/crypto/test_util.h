// Small helpers shared by the crypto tests: hex text, scratch directories and
// running a command-line peer (the openssl tool) to compare against.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

std::string to_hex(const uint8_t *p, size_t n);
std::vector<uint8_t> from_hex(const std::string &hex);
// A fresh directory under the tests' scratch root for this test.
std::string scratch_dir(const std::string &name);
// Runs a shell command, returns its standard output; exit status in *status.
std::string run_command(const std::string &cmd, int *status = nullptr);
void write_file(const std::string &path, const void *data, size_t n);
std::string build_lib_dir();

#include <map>

#include "engine/crypto/crypto_messages.h"

// Message texts read from the repository's utils/messages/messages.txt.
class FileMessages : public CryptoMessageSource {
public:
    FileMessages();
    const char *message_text(int id) const override;

private:
    std::map<int, std::string> texts_;
};
