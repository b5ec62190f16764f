// The certificate information reply codec.  The encoder writes through one
// cursor into a buffer sized for the largest entries and trims it once; the
// decoder reads a private copy of the payload through one cursor into a
// zeroed array.  Both write their trace lines to standard output, each
// call's lines together as it returns.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <ostrel.h>

#include "../common/cursor.h"
#include "../common/heap.h"
#include "reply.h"
#include "trace.h"

namespace ostrel::certinfo {
namespace {

// ---- Encoding ----------------------------------------------------------

// The counts that bound what an entry reads of its record: the methods,
// the CA list and the first CA name's length.  Texts are bounded by their
// fields as they are written.
bool counts_within_limits(const kiv_cert_info &rec) {
    return rec.revoke_check_methods.count <= REVOKE_CHECK_METHODS_MAX && rec.ca_count <= CA_FILES_MAX &&
           rec.first_ca_name_len <= kMaxFirstCaNameLen;
}

// Appends the entry of |rec|, its entry_len word still 0.  A text or
// counted file name without its NUL inside its field leaves |w| failed.
void put_entry(WriteCursor &w, const kiv_cert_info &rec) {
    const kiv_revoke_check_methods &m = rec.revoke_check_methods;
    w.put_u32(0);  // entry_len, patched once the entry is complete
    w.put_u32(rec.info_word_1);
    w.put_u32(rec.info_word_2);
    w.put_u32(rec.ca_count);
    for (uint32_t j = 0; j < REVOKE_CHECK_METHODS_MAX; ++j) w.put_u32(j < m.count ? m.methods[j] : 0);
    w.put_u32(m.count);
    w.put_u32(rec.first_ca_name_len);
    w.put_bytes(rec.first_ca_name, rec.first_ca_name_len);
    w.put_text(rec.long_text, sizeof rec.long_text);
    w.put_text(rec.short_text_1, sizeof rec.short_text_1);
    w.put_text(rec.short_text_2, sizeof rec.short_text_2);
    w.put_text(rec.mid_text_1, sizeof rec.mid_text_1);
    w.put_text(rec.mid_text_2, sizeof rec.mid_text_2);
    for (uint32_t k = 0; k < rec.ca_count; ++k) w.put_text(rec.ca_files[k], sizeof rec.ca_files[k]);
}

// Shrinks the block to |size| bytes.  When that fails |buf| still owns the
// original block, which it releases.
[[nodiscard]] bool trim(HeapPtr<uint8_t> &buf, size_t size) {
    void *p = std::realloc(buf.get(), size);
    if (p == nullptr) return false;
    (void)buf.release();
    buf.reset(static_cast<uint8_t *>(p));
    return true;
}

// Reads the finished reply back: its entry count and the sum of its entry
// lengths must agree with what was encoded.
uint32_t check_reply(Trace &trace, const uint8_t *reply, uint32_t reply_len, uint32_t n) {
    trace.line("length sanity check\n");
    trace.line("reply_size ", kHeaderSize, "\n");
    ReadCursor r(reply, reply_len);
    uint32_t no_entries = 0;
    if (!r.skip(kNoEntriesOffset) || !r.get_u32(&no_entries)) return CERT_ERR_BAD_DATA;
    trace.line("no_entries: ", no_entries, "\n");
    if (no_entries != n) return CERT_ERR_BAD_DATA;
    uint32_t sum = kHeaderSize;
    for (uint32_t i = 0; i < n; ++i) {
        ReadCursor entry = r;
        uint32_t entry_len = 0;
        if (!entry.get_u32(&entry_len)) return CERT_ERR_BAD_DATA;
        sum += entry_len;
        trace.line("entry_len ", entry_len, "\n");
        if (!r.skip(entry_len)) return CERT_ERR_BAD_DATA;
    }
    trace.line("reply_size ", sum, "\n");
    trace.line("reply_len ", reply_len, "\n");
    return reply_len == sum ? 0 : CERT_ERR_BAD_DATA;
}

uint32_t pack(const kiv_cert_info *records, int32_t n, uint8_t **reply, uint32_t *reply_len) {
    *reply = nullptr;
    *reply_len = 0;
    Trace trace;
    if (n < 0 || n > CERT_INFO_MAX_ENTRIES) return CERT_ERR_BAD_DATA;
    const uint32_t count = static_cast<uint32_t>(n);
    const size_t capacity = working_size(count);
    HeapPtr<uint8_t> buf = heap_alloc<uint8_t>(capacity);
    if (!buf) return CERT_ERR_NO_MEMORY;

    WriteCursor w(buf.get(), capacity);
    w.put_u32(CERT_REQ_GET_ALL_CERT_INFO);
    w.put_u32(0);            // reply_status
    w.put_u32(kHeaderSize);  // reply_data_len, patched below
    w.put_u32(count);
    uint32_t reply_size = kHeaderSize;
    if (count != 0) {
        trace.line("reply_size = ", reply_size, "\n");
        for (uint32_t i = 0; i < count; ++i) {
            const kiv_cert_info &rec = records[i];
            if (!counts_within_limits(rec)) return CERT_ERR_BAD_DATA;
            const size_t start = w.offset();
            put_entry(w, rec);
            if (!w.ok()) return CERT_ERR_BAD_DATA;
            const uint32_t entry_len = static_cast<uint32_t>(w.written_since(start));
            reply_size += entry_len;
            trace.line("entry_len ", entry_len, "\n");
            w.patch_u32(start, entry_len);
            trace.line("reply_size ", reply_size, "\n");
        }
        w.patch_u32(kReplyDataLenOffset, reply_size);
    }
    // The buffer holds the largest entries, so only a record outside its
    // limits could have stopped the cursor, and those were refused above.
    if (!w.ok()) return CERT_ERR_BAD_DATA;

    if (!trim(buf, reply_size)) return CERT_ERR_NO_MEMORY;
    *reply = buf.release();
    *reply_len = reply_size;
    if (count == 0) return 0;
    return check_reply(trace, *reply, reply_size, count);
}

// ---- Decoding ----------------------------------------------------------

// Reads entry |index| from |r| into |rec|, which is zero.  On a bad entry
// writes its failure line and returns false.  Every read goes through |r|,
// bounded by the payload; every write goes to a field of |rec| and fits it.
bool read_entry(Trace &trace, ReadCursor &r, uint32_t index, kiv_cert_info *rec) {
    const ReadCursor start = r;
    uint32_t entry_len = 0;
    if (!r.get_u32(&entry_len)) {
        trace.line("unpack_cert_info_from_reply: ", index, " th entry parse error\n");
        return false;
    }
    trace.line("unpack_cert_info_from_reply: ", index, " th entry_len ", entry_len, "\n");

    uint32_t info_word_1 = 0, info_word_2 = 0, ca_count = 0, count = 0, first_ca_name_len = 0;
    uint32_t slots[REVOKE_CHECK_METHODS_MAX] = {};
    bool ok = r.get_u32(&info_word_1) && r.get_u32(&info_word_2) && r.get_u32(&ca_count);
    for (uint32_t &slot : slots) ok = ok && r.get_u32(&slot);
    ok = ok && r.get_u32(&count) && r.get_u32(&first_ca_name_len);
    if (ok) {
        rec->info_word_1 = info_word_1;
        rec->info_word_2 = info_word_2;
        rec->ca_count = ca_count;
        rec->first_ca_name_len = first_ca_name_len;
        rec->revoke_check_methods.count = count;
        if (count > REVOKE_CHECK_METHODS_MAX) {
            trace.line("unpack_cert_info_from_reply: revoke_check_methods.count ", count, " exceeds max\n");
            return false;
        }
        for (uint32_t j = 0; j < count; ++j) rec->revoke_check_methods.methods[j] = slots[j];
        ok = first_ca_name_len <= kMaxFirstCaNameLen && ca_count <= CA_FILES_MAX &&
             r.get_bytes(rec->first_ca_name, first_ca_name_len) &&
             r.get_text(rec->long_text, sizeof rec->long_text) &&
             r.get_text(rec->short_text_1, sizeof rec->short_text_1) &&
             r.get_text(rec->short_text_2, sizeof rec->short_text_2) &&
             r.get_text(rec->mid_text_1, sizeof rec->mid_text_1) &&
             r.get_text(rec->mid_text_2, sizeof rec->mid_text_2);
        for (uint32_t k = 0; ok && k < ca_count; ++k) ok = r.get_text(rec->ca_files[k], sizeof rec->ca_files[k]);
    }
    if (!ok || r.read_since(start) != entry_len) {
        trace.line("unpack_cert_info_from_reply: ", index, " th entry parse error\n");
        return false;
    }
    return true;
}

uint32_t unpack(const void *payload, uint32_t payload_size, kiv_cert_info **records, uint32_t *n) {
    *records = nullptr;
    *n = 0;
    if (payload_size < kHeaderSize) return CERT_ERR_BAD_DATA;
    HeapPtr<uint8_t> copy = heap_alloc<uint8_t>(payload_size);
    if (!copy) return CERT_ERR_NO_MEMORY;
    std::memcpy(copy.get(), payload, payload_size);

    Trace trace;
    ReadCursor r(copy.get(), payload_size);
    const ReadCursor whole = r;
    uint32_t reply_status = 0, reply_data_len = 0, no_entries = 0;
    // The header is there (16 bytes at least); reply_type is not read.
    if (!r.skip(4) || !r.get_u32(&reply_status)) return CERT_ERR_BAD_DATA;
    trace.line("unpack_cert_info_from_reply: reply_status: ", reply_status, "\n");
    if (!r.get_u32(&reply_data_len)) return CERT_ERR_BAD_DATA;
    trace.line("unpack_cert_info_from_reply: reply_data_len : ", reply_data_len, "\n");
    if (reply_status != 0) return reply_status;
    if (reply_data_len == 0) return 0;
    if (!r.get_u32(&no_entries)) return CERT_ERR_BAD_DATA;
    trace.line("unpack_cert_info_from_reply: no_entries: ", no_entries, "\n");
    if (no_entries == 0) return 0;
    if (no_entries > CERT_INFO_MAX_ENTRIES) return CERT_ERR_BAD_DATA;

    HeapPtr<kiv_cert_info> array = heap_zeroed<kiv_cert_info>(no_entries);
    if (!array) return CERT_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < no_entries; ++i)
        if (!read_entry(trace, r, i, array.get() + i)) return CERT_ERR_BAD_DATA;
    // The entries were read within the payload, so a reply_data_len beyond
    // the payload's size can never match here.
    if (r.read_since(whole) != reply_data_len) {
        trace.line("unpack_cert_info_from_reply: parse error\n");
        return CERT_ERR_BAD_DATA;
    }
    *records = array.release();
    *n = no_entries;
    return 0;
}

}  // namespace
}  // namespace ostrel::certinfo

extern "C" {

uint32_t pack_cert_info_to_reply(const kiv_cert_info *records, int32_t n, uint8_t **reply, uint32_t *reply_len) {
    return ostrel::certinfo::pack(records, n, reply, reply_len);
}

uint32_t unpack_cert_info_from_reply(const void *payload, uint32_t payload_size, kiv_cert_info **records,
                                     uint32_t *n) {
    return ostrel::certinfo::unpack(payload, payload_size, records, n);
}

}  // extern "C"
