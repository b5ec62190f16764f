// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The remote lookup flag and the two store directories of the calling
// process's VDC.  Nothing is cached: every call reads the flag and asks the
// system manager again, and rewrites its shared buffer in place.
#include <cstdio>
#include <cstring>

#include <ostrel.h>
#include <ostrel/wire/text.h>
#include <sysmgr.h>

#include "../common/heap.h"

extern "C" {
int32_t remote_cert_lookup = 0;
char kiv_cert_store_path_persistent[CERT_STORE_PATH_SIZE] = {};
char kiv_cert_store_path_runtime[CERT_STORE_PATH_SIZE] = {};
}

namespace ostrel::store {
namespace {

// VDC 1 is the default VDC: its paths carry no VDC component.
constexpr int32_t kDefaultVdc = 1;

constexpr char kPersistentDefault[] = "/mnt/pss/cert-store";
constexpr char kPersistentDefaultRemote[] = "/mnt/pss/cert-store/remote";
constexpr char kPersistentVdcPrefix[] = "/mnt/pss/vdc_";
constexpr char kPersistentVdcSuffix[] = "/cert-store";
constexpr char kPersistentVdcSuffixRemote[] = "/cert-store/remote";
constexpr char kRuntimeBase[] = "/kesp/etc/certstore/";
constexpr char kRuntimeRemote[] = "remote/";
constexpr char kRuntimeVdcPrefix[] = "/vdc_";

// The longest path these pieces form ("/mnt/pss/vdc_-2147483648/cert-store/remote")
// stays far below the buffer size, so the bounded formatting never cuts.
static_assert(sizeof kPersistentVdcPrefix - 1 + 11 + sizeof kPersistentVdcSuffixRemote <= CERT_STORE_PATH_SIZE);
static_assert(sizeof kRuntimeVdcPrefix - 1 + 11 + sizeof kRuntimeBase - 1 + sizeof kRuntimeRemote <=
              CERT_STORE_PATH_SIZE);


void set_remote_flag(int32_t value) { remote_cert_lookup = value; }

int32_t remote_flag() { return remote_cert_lookup; }

char *persistent_path() {
    const int32_t vdc = sysmgr_vdc_get();
    const bool remote = remote_cert_lookup != 0;
    if (vdc == kDefaultVdc) {
        std::snprintf(kiv_cert_store_path_persistent, CERT_STORE_PATH_SIZE, "%s",
                      remote ? kPersistentDefaultRemote : kPersistentDefault);
    } else {
        std::snprintf(kiv_cert_store_path_persistent, CERT_STORE_PATH_SIZE, "%s%d%s", kPersistentVdcPrefix,
                      static_cast<int>(vdc), remote ? kPersistentVdcSuffixRemote : kPersistentVdcSuffix);
    }
    return kiv_cert_store_path_persistent;
}

char *runtime_path() {
    // The base directory, and its remote subdirectory when the flag is set,
    // in a zero-filled working buffer.
    char working[CERT_STORE_PATH_SIZE] = {};
    std::memcpy(working, kRuntimeBase, sizeof kRuntimeBase - 1);
    if (remote_cert_lookup != 0) std::memcpy(working + sizeof kRuntimeBase - 1, kRuntimeRemote, sizeof kRuntimeRemote);
    const int32_t vdc = sysmgr_vdc_get();
    if (vdc == kDefaultVdc) {
        std::snprintf(kiv_cert_store_path_runtime, CERT_STORE_PATH_SIZE, "%s", working);
    } else {
        // A longer result would be cut at 255 characters.  The length is
        // taken, and not needed, so that g++ does not warn of that cut.
        const int written = std::snprintf(kiv_cert_store_path_runtime, CERT_STORE_PATH_SIZE, "%s%d%s",
                                          kRuntimeVdcPrefix, static_cast<int>(vdc), working);
        (void)written;
    }
    return kiv_cert_store_path_runtime;
}

char *runtime_path_copy(char **path_out) {
    const char *path = runtime_path();
    const size_t len = wire::field_text_len(path, CERT_STORE_PATH_SIZE);
    HeapPtr<char> copy = heap_alloc<char>(len + 1);
    if (copy) {
        std::memcpy(copy.get(), path, len);
        copy.get()[len] = '\0';
    }
    *path_out = copy.release();
    return *path_out;
}

}  // namespace
}  // namespace ostrel::store

extern "C" {

void set_remote_cert_lookup(int32_t value) { ostrel::store::set_remote_flag(value); }

int32_t get_remote_cert_lookup(void) { return ostrel::store::remote_flag(); }

char *get_cert_store_path_persistent(void) { return ostrel::store::persistent_path(); }

char *get_cert_store_path_runtime(void) { return ostrel::store::runtime_path(); }

char *kiv_get_cert_store_path(char **path_out) { return ostrel::store::runtime_path_copy(path_out); }

}  // extern "C"
