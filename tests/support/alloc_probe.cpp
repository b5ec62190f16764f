// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "support/alloc_probe.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t n, size_t size);
void *__wrap_realloc(void *p, size_t size);
void __wrap_free(void *p);
}

namespace ostrel::test::alloc {
namespace {

// Fixed tables: the probe itself must not allocate.
constexpr size_t kMaxEvents = 16384;
constexpr size_t kMaxLive = 4096;    // libcrypto keeps many small blocks while it reads a certificate
constexpr size_t kMaxBlocks = 256;   // guarded blocks

struct GuardedBlock {
    void *ptr;
    void *base;
    size_t map_len;
    size_t size;
};

struct State {
    bool recording = false;
    int paused = 0;
    Options options;
    unsigned allocations = 0;
    size_t events = 0;
    Event log[kMaxEvents];
    const void *live[kMaxLive];
    size_t live_count = 0;
    GuardedBlock guarded[kMaxBlocks];  // kept after a recording ends: freed whenever
    size_t guarded_count = 0;
};

State &state() {
    static State s;  // the tests are single-threaded
    return s;
}

void log_event(Kind kind, size_t size, const void *ptr, const void *old) {
    State &s = state();
    if (s.events < kMaxEvents) s.log[s.events++] = {kind, size, ptr, old};
}

void add_live(const void *p) {
    State &s = state();
    if (p == nullptr) return;
    if (s.live_count == kMaxLive) std::abort();  // the table must see every block, or live() would lie
    s.live[s.live_count++] = p;
}

void remove_live(const void *p) {
    State &s = state();
    for (size_t i = 0; i < s.live_count; ++i)
        if (s.live[i] == p) {
            s.live[i] = s.live[--s.live_count];
            return;
        }
}

// True when this allocation is the one to fail.
bool fail_now() {
    State &s = state();
    ++s.allocations;
    return s.options.fail_nth != 0 && s.allocations == s.options.fail_nth;
}

// |size| bytes ending where an inaccessible page begins; zero-filled.
void *guarded_alloc(size_t size) {
    State &s = state();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (size + page - 1) / page * page;
    if (s.guarded_count == kMaxBlocks) return nullptr;
    void *base = mmap(nullptr, body + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    uint8_t *bytes = static_cast<uint8_t *>(base);
    if (mprotect(bytes + body, page, PROT_NONE) != 0) {
        munmap(base, body + page);
        return nullptr;
    }
    void *p = bytes + body - size;
    s.guarded[s.guarded_count++] = {p, base, body + page, size};
    return p;
}

GuardedBlock *find_guarded(const void *p) {
    State &s = state();
    for (size_t i = 0; i < s.guarded_count; ++i)
        if (s.guarded[i].ptr == p) return &s.guarded[i];
    return nullptr;
}

void guarded_free(GuardedBlock *b) {
    State &s = state();
    munmap(b->base, b->map_len);
    *b = s.guarded[--s.guarded_count];
}

}  // namespace

Recording::Recording(Options options) {
    State &s = state();
    s.options = options;
    s.allocations = 0;
    s.events = 0;
    s.live_count = 0;
    s.recording = true;
}

Recording::~Recording() { stop(); }

void Recording::stop() { state().recording = false; }

std::vector<Event> Recording::events() const {
    const State &s = state();
    return std::vector<Event>(s.log, s.log + s.events);
}

size_t Recording::allocations() const { return state().allocations; }

size_t Recording::live() const { return state().live_count; }

bool Recording::injected() const {
    const State &s = state();
    return s.options.fail_nth != 0 && s.allocations >= s.options.fail_nth;
}

Pause::Pause() { ++state().paused; }
Pause::~Pause() { --state().paused; }

}  // namespace ostrel::test::alloc

using namespace ostrel::test::alloc;

namespace {
// Whether an allocation call is recorded: recording and not paused.
bool recorded() {
    const State &s = state();
    return s.recording && s.paused == 0;
}
}  // namespace

extern "C" {

void *__wrap_malloc(size_t size) {
    State &s = state();
    if (!recorded()) return __real_malloc(size);
    void *p = fail_now() ? nullptr : s.options.guarded ? guarded_alloc(size) : __real_malloc(size);
    if (p != nullptr && s.options.garbage) std::memset(p, kGarbage, size);
    log_event(Kind::malloc, size, p, nullptr);
    add_live(p);
    return p;
}

void *__wrap_calloc(size_t n, size_t size) {
    State &s = state();
    if (!recorded()) return __real_calloc(n, size);
    void *p = nullptr;
    if (!fail_now()) {
        if (!s.options.guarded) p = __real_calloc(n, size);
        else if (size == 0 || n <= SIZE_MAX / size) p = guarded_alloc(n * size);  // mapped zero pages
    }
    log_event(Kind::calloc, n * size, p, nullptr);
    add_live(p);
    return p;
}

void *__wrap_realloc(void *old, size_t size) {
    State &s = state();
    GuardedBlock *g = find_guarded(old);
    const bool rec = recorded();
    const bool guard = g != nullptr || (rec && s.options.guarded);
    if (!rec && !guard) return __real_realloc(old, size);
    void *p = nullptr;
    if (!(rec && fail_now())) {
        if (!guard) {
            p = __real_realloc(old, size);
        } else if (old != nullptr && g == nullptr) {
            std::abort();  // a block from outside the probe resized in guarded mode: its size is unknown
        } else {
            p = guarded_alloc(size);  // appends to the table: |g| stays where it is
            if (p != nullptr && g != nullptr) {
                std::memcpy(p, old, g->size < size ? g->size : size);
                guarded_free(g);
            }
        }
    }
    if (rec) {
        log_event(Kind::realloc, size, p, old);
        if (p != nullptr) {
            remove_live(old);
            add_live(p);
        }
    }
    return p;
}

void __wrap_free(void *p) {
    if (recorded()) {
        log_event(Kind::free, 0, p, nullptr);
        remove_live(p);
    }
    if (GuardedBlock *g = find_guarded(p)) {
        guarded_free(g);
        return;
    }
    __real_free(p);
}

}  // extern "C"

namespace {

// libcrypto allocates through these once hooked, so its allocations are
// logged, counted and failed like the library's own.
void *crypto_malloc(size_t size, const char *, int) { return __wrap_malloc(size); }
void *crypto_realloc(void *p, size_t size, const char *, int) { return __wrap_realloc(p, size); }
void crypto_free(void *p, const char *, int) { __wrap_free(p); }

// Hooked before main, before libcrypto has allocated anything.
const bool g_crypto_hooked = CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;

}  // namespace

bool ostrel::test::alloc::sees_libcrypto() { return g_crypto_hooked; }
