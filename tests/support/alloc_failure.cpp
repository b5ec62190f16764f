// Replacement malloc family over glibc's own allocator (__libc_*).
#include "alloc_failure.h"

#include <link.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern "C" {
// glibc's own entry points. The replacements below must call these, because calling malloc by name
// would lead back into them.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace ostrel::test::alloc {
namespace {

struct Range {
    uintptr_t begin, end;
};

// Address ranges of the objects whose allocations are never failed.
Range g_exempt[64];
int g_exempt_count = 0;
bool g_ranges_known = false;

bool armed = false;
int g_paused = 0;
unsigned g_fail_at = 0;
unsigned g_attempts = 0;
bool g_injected = false;

// Blocks counted since arm(): a small open-addressing set, no allocation.
constexpr size_t kSlots = 1 << 15;
// 0 marks a slot never used, 1 a slot whose block was freed, and other values are block addresses.
uintptr_t g_slots[kSlots];
size_t g_live = 0;

// glibc aligns blocks to 16 bytes on 64-bit systems, so the low four bits say nothing and are
// dropped. The top 15 bits of the product give an index from 0 to 32767; the 15 must match kSlots.
size_t slot_of(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> (64 - 15); }

void track(void *p) {
    if (p == nullptr) return;
    auto key = reinterpret_cast<uintptr_t>(p);
    for (size_t i = slot_of(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n)
        if (g_slots[i] == 0 || g_slots[i] == 1) {
            g_slots[i] = key;
            ++g_live;
            return;
        }
}

// Returns false for a block that was not counted, such as one allocated before arm(). The search
// ends at the first slot never used.
bool untrack(void *p) {
    if (p == nullptr || g_live == 0) return false;
    auto key = reinterpret_cast<uintptr_t>(p);
    for (size_t i = slot_of(key), n = 0; n < kSlots && g_slots[i] != 0; i = (i + 1) & (kSlots - 1), ++n)
        if (g_slots[i] == key) {
            // Writing 0 here would cut the search short: if A sits in slot 5 and B, with the same
            // hash, in slot 6, B could no longer be found once A was freed.
            g_slots[i] = 1;  // tombstone
            --g_live;
            return true;
        }
    return false;
}

int collect_exempt(struct dl_phdr_info *info, size_t, void *) {
    const char *name = info->dlpi_name;
    if (name == nullptr) return 0;
    if (!std::strstr(name, "libstdc++") && !std::strstr(name, "libmts") && !std::strstr(name, "libgtest") &&
        !std::strstr(name, "libgcc_s"))
        return 0;
    for (int i = 0; i < info->dlpi_phnum && g_exempt_count < 64; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        g_exempt[g_exempt_count++] = Range{begin, begin + ph.p_memsz};
    }
    // A nonzero result would end dl_iterate_phdr before the remaining objects are seen.
    return 0;
}

// Decides by the code that called the allocator directly, not by callers further up the stack.
bool counted(const void *caller) {
    if (!armed || g_paused > 0) return false;
    auto pc = reinterpret_cast<uintptr_t>(caller);
    for (int i = 0; i < g_exempt_count; ++i)
        if (pc >= g_exempt[i].begin && pc < g_exempt[i].end) return false;
    return true;
}

// Whether this counted allocation is the one to fail.
bool fail_now() {
    // The failing attempt is counted too, so with |fail_at| 3 the third call fails and the fourth
    // goes through.
    ++g_attempts;
    if (g_fail_at != 0 && g_attempts == g_fail_at) {
        g_injected = true;
        return true;
    }
    return false;
}

}  // namespace

void arm(unsigned fail_at) {
    if (!g_ranges_known) {
        dl_iterate_phdr(collect_exempt, nullptr);
        g_ranges_known = true;
    }
    std::memset(g_slots, 0, sizeof g_slots);
    g_live = 0;
    g_fail_at = fail_at;
    g_attempts = 0;
    g_injected = false;
    g_paused = 0;
    // Set last, once the table and the counters are cleared.
    armed = true;
}

bool available() { return true; }
void disarm() { armed = false; }
size_t stop() {
    armed = false;
    return g_live;
}
// A counter rather than a flag, so that pauses can nest.
void pause() { ++g_paused; }
void resume() { --g_paused; }
unsigned attempts() { return g_attempts; }
bool injected() { return g_injected; }
size_t live() { return g_live; }

}  // namespace ostrel::test::alloc

using namespace ostrel::test::alloc;

extern "C" {

void *malloc(size_t n) {
    // The return address must be taken here; inside counted() it would point into this function
    // instead of its caller.
    if (counted(__builtin_return_address(0))) {
        if (fail_now()) {
            errno = ENOMEM;
            return nullptr;
        }
        void *p = __libc_malloc(n);
        track(p);
        return p;
    }
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size) {
    if (counted(__builtin_return_address(0))) {
        if (fail_now()) {
            errno = ENOMEM;
            return nullptr;
        }
        void *p = __libc_calloc(n, size);
        track(p);
        return p;
    }
    return __libc_calloc(n, size);
}

void *realloc(void *old, size_t n) {
    if (counted(__builtin_return_address(0))) {
        // An injected failure returns before the old block is untracked, so that block stays
        // allocated and counted.
        if (fail_now()) {
            errno = ENOMEM;
            return nullptr;
        }
        const bool was_tracked = untrack(old);
        void *p = __libc_realloc(old, n);
        if (p == nullptr && was_tracked) track(old);  // the old block is still there
        // A block that was not counted before stays uncounted when resized; a null |old| makes
        // this a new allocation.
        if (p != nullptr && (was_tracked || old == nullptr)) track(p);
        return p;
    }
    void *p = __libc_realloc(old, n);
    // Even an uncounted resize must follow a counted block to its new address, or its later free
    // would not be recognised.
    if (p != nullptr && untrack(old)) track(p);
    return p;
}

void free(void *p) {
    // Done whether armed or not and whoever the caller is, so a counted block released by exempt
    // code still leaves the live count.
    untrack(p);
    __libc_free(p);
}

}  // extern "C"
