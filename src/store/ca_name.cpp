// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The CA name lookup: position 0 of a record's CA list from the record
// itself, later positions from the subject of the first PEM certificate in
// the named file of the runtime store.  The record may come from a
// notification, so its counts, length and file names are checked before use.
// The lookup runs inside long-lived processes: it reads only regular files,
// never waits in an open, and never asks for a pass phrase.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <ostrel.h>
#include <ostrel/ossl_ptr.h>
#include <ostrel/wire/cursor.h>
#include <ostrel/wire/text.h>

#include "../common/heap.h"

namespace ostrel::store {
namespace {

constexpr size_t kFirstNameSize = CERT_INFO_FIRST_CA_NAME_SIZE;
constexpr size_t kFileNameSize = CERT_INFO_CA_FILE_SIZE;

// Room for the longest path: a runtime path of 255 characters, one "/", a
// file name of 192 characters and the NUL.
constexpr size_t kPathSize = (CERT_STORE_PATH_SIZE - 1) + 1 + (kFileNameSize - 1) + 1;
static_assert(kPathSize == 449);

// A missing CA file is reported as the errno code of ENOENT, whatever the
// existence test's own errno was.
constexpr uint32_t kNoSuchFile = CERT_ERR_ERRNO(ENOENT);
static_assert(kNoSuchFile == 0x80DB0002u);

using X509Ptr = ossl_ptr<X509>;

struct FileClose {
    void operator()(FILE *file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// An open file descriptor, closed on every path unless handed on.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) close(fd_);
    }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;

    int get() const { return fd_; }
    void release() { fd_ = -1; }

private:
    int fd_;
};

// A read stream on |path| when it is a regular file, else null.  The open
// does not wait (a FIFO without a writer would hold it forever) and cannot
// make a terminal ours; the type is that of what was opened, so a FIFO,
// socket, device or directory is refused before anything is read.  A
// symbolic link is followed.
FilePtr open_regular_file(const char *path) {
    OwnedFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // Reads go back to waiting, so no file system that honours the flag can
    // cut them short.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
    FilePtr file(fdopen(fd.get(), "r"));
    if (file) fd.release();  // the stream closes it now
    return file;
}

// The pass-phrase callback of every PEM read: an encrypted block is refused
// (-1, no pass phrase) instead of OpenSSL prompting on the terminal or
// reading the host's standard input.
int refuse_pass_phrase(char *, int, int, void *) { return -1; }

// Whether one of the "/"-separated components of the |len| characters at
// |name| is "..": such a name would reach outside the runtime store.
bool has_parent_component(const char *name, size_t len) {
    size_t start = 0;
    for (size_t i = 0; i <= len; ++i) {
        if (i == len || name[i] == '/') {
            if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
            start = i + 1;
        }
    }
    return false;
}

// Position 0: the record's own first_ca_name, first_ca_name_len bytes of it.
uint32_t name_from_record(const kiv_cert_info &record, uint8_t **name_out, uint32_t *name_len_out) {
    const uint32_t len = record.first_ca_name_len;
    if (len > kFirstNameSize) return CERT_ERR_BAD_DATA;
    HeapPtr<uint8_t> name = heap_alloc<uint8_t>(len);
    if (!name) return CERT_ERR_NO_MEMORY;
    std::memcpy(name.get(), record.first_ca_name, len);
    *name_out = name.release();
    *name_len_out = len;
    return 0;
}

// The DER subject name of the first PEM certificate in the file at |path|.
uint32_t name_from_file(const char *path, uint8_t **name_out, uint32_t *name_len_out) {
    if (access(path, F_OK) != 0) return kNoSuchFile;
    FilePtr file = open_regular_file(path);
    if (!file) return CERT_ERR_CA_FILE_READ;
    X509Ptr cert(PEM_read_X509(file.get(), nullptr, refuse_pass_phrase, nullptr));
    file.reset();  // closed whatever the read gave
    if (!cert) {
        ERR_clear_error();
        return CERT_ERR_CA_FILE_READ;
    }
    // The subject belongs to the certificate and goes with it.
    const X509_NAME *subject = X509_get_subject_name(cert.get());
    const int len = i2d_X509_NAME(subject, nullptr);
    if (len < 0) {
        ERR_clear_error();
        return CERT_ERR_CA_FILE_READ;
    }
    HeapPtr<uint8_t> name = heap_alloc<uint8_t>(static_cast<size_t>(len));
    if (!name) return CERT_ERR_NO_MEMORY;
    // i2d moves its cursor past what it wrote; the buffer keeps its start.
    unsigned char *cursor = name.get();
    if (i2d_X509_NAME(subject, &cursor) != len) {
        ERR_clear_error();
        return CERT_ERR_CA_FILE_READ;
    }
    *name_out = name.release();
    *name_len_out = static_cast<uint32_t>(len);
    return 0;
}

// Positions 1 and up: the file named by entry |index| of ca_files, joined to
// the runtime path with one "/".
uint32_t name_from_store(const kiv_cert_info &record, size_t index, uint8_t **name_out, uint32_t *name_len_out) {
    // Computed first, so the shared runtime buffer is fresh whatever follows.
    const char *runtime = get_cert_store_path_runtime();
    const size_t runtime_len = wire::field_text_len(runtime, CERT_STORE_PATH_SIZE);

    const char *file_name = record.ca_files[index];
    const size_t name_len = wire::field_text_len(file_name, kFileNameSize);
    if (name_len == kFileNameSize) return CERT_ERR_BAD_DATA;  // no NUL inside the entry
    if (has_parent_component(file_name, name_len)) return CERT_ERR_BAD_DATA;

    char path[kPathSize];
    wire::WriteCursor w(reinterpret_cast<uint8_t *>(path), sizeof path);
    w.put_bytes(runtime, runtime_len);
    if (runtime_len == 0 || runtime[runtime_len - 1] != '/') w.put_bytes("/", 1);
    w.put_bytes(file_name, name_len + 1);
    if (!w.ok()) return CERT_ERR_BAD_DATA;  // cannot happen: the buffer holds the longest path
    return name_from_file(path, name_out, name_len_out);
}

// Positions at or past CA_FILES_MAX have no ca_files entry, whatever
// ca_count claims.
uint32_t ca_name(const kiv_cert_info *record, int32_t index, uint8_t **name_out, uint32_t *name_len_out) {
    *name_out = nullptr;
    if (index < 0 || static_cast<uint32_t>(index) >= record->ca_count || index >= CA_FILES_MAX)
        return CERT_ERR_BAD_INDEX;
    if (index == 0) return name_from_record(*record, name_out, name_len_out);
    return name_from_store(*record, static_cast<size_t>(index), name_out, name_len_out);
}

}  // namespace
}  // namespace ostrel::store

extern "C" {

uint32_t kiv_get_ca_name_from_cert_info(const kiv_cert_info *record, int32_t index, uint8_t **name_out,
                                        uint32_t *name_len_out) {
    return ostrel::store::ca_name(record, index, name_out, name_len_out);
}

}  // extern "C"
