// The certificate information reply codec.  The encoder writes through one
// cursor into a buffer sized for the largest entries and trims it once; the
// decoder reads a private copy of the payload through one cursor into a
// zeroed array.  Both write their trace lines to standard output, each
// call's lines together as it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <ostrel.h>
#include <ostrel/wire/certinfo.h>
#include <ostrel/wire/cursor.h>

#include "../common/heap.h"
#include "reply.h"
#include "trace.h"

namespace ostrel::certinfo {
namespace {

using wire::kCertInfoHeadSize;

// ---- Encoding ----------------------------------------------------------

// The counts that bound what an entry reads of its record: the methods,
// the CA list and the first CA name's length.  Texts are bounded by their
// fields as they are written.
bool counts_within_limits(const kiv_cert_info &rec) {
    return rec.revoke_check_methods.count <= REVOKE_CHECK_METHODS_MAX && rec.ca_count <= CA_FILES_MAX &&
           rec.first_ca_name_len <= sizeof rec.first_ca_name;
}

// The words that open the entry of |rec|, its entry_len still 0.  The
// method slots at and past count are 0, whatever the record holds there.
wire::CertInfoEntryHead entry_head(const kiv_cert_info &rec) {
    const kiv_revoke_check_methods &m = rec.revoke_check_methods;
    wire::CertInfoEntryHead head{};
    head.info_word_1 = rec.info_word_1;
    head.info_word_2 = rec.info_word_2;
    head.ca_count = rec.ca_count;
    for (uint32_t j = 0; j < m.count; ++j) head.methods[j] = m.methods[j];
    head.count = m.count;
    head.first_ca_name_len = rec.first_ca_name_len;
    return head;
}

// Appends the entry of |rec|, whose counts are within their limits.  A
// text or counted file name without its NUL inside its field leaves |w|
// failed.
void put_entry(wire::WriteCursor &w, const kiv_cert_info &rec) {
    wire::encode(w, entry_head(rec));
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
    trace.line("reply_size ", kCertInfoHeadSize, "\n");
    wire::ReadCursor r(reply, reply_len);
    wire::CertInfoReplyHead head;
    if (!wire::decode(r, &head)) return CERT_ERR_BAD_DATA;
    trace.line("no_entries: ", head.no_entries, "\n");
    if (head.no_entries != n) return CERT_ERR_BAD_DATA;
    uint32_t sum = kCertInfoHeadSize;
    for (uint32_t i = 0; i < n; ++i) {
        wire::ReadCursor entry = r;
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

    wire::WriteCursor w(buf.get(), capacity);
    wire::encode(w, wire::CertInfoReplyHead{CERT_REQ_GET_ALL_CERT_INFO, 0, kCertInfoHeadSize, count});
    uint32_t reply_size = kCertInfoHeadSize;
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
            w.patch_u32(start + offsetof(wire::CertInfoEntryHead, entry_len), entry_len);
            trace.line("reply_size ", reply_size, "\n");
        }
        w.patch_u32(offsetof(wire::CertInfoReplyHead, reply_data_len), reply_size);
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

// Copies the words of an entry into |rec|, method slots up to count.
// False, with the failure line written, for a count above its limit.
bool take_words(Trace &trace, const wire::CertInfoEntryHead &head, kiv_cert_info *rec) {
    rec->info_word_1 = head.info_word_1;
    rec->info_word_2 = head.info_word_2;
    rec->ca_count = head.ca_count;
    rec->first_ca_name_len = head.first_ca_name_len;
    rec->revoke_check_methods.count = head.count;
    if (head.count > REVOKE_CHECK_METHODS_MAX) {
        trace.line("unpack_cert_info_from_reply: revoke_check_methods.count ", head.count, " exceeds max\n");
        return false;
    }
    for (uint32_t j = 0; j < head.count; ++j) rec->revoke_check_methods.methods[j] = head.methods[j];
    return true;
}

// Reads what follows an entry's words: the first CA name, the five texts
// and the counted file names, each into its field of |rec| and fitting it.
bool take_fields(wire::ReadCursor &r, const wire::CertInfoEntryHead &head, kiv_cert_info *rec) {
    bool ok = head.first_ca_name_len <= sizeof rec->first_ca_name && head.ca_count <= CA_FILES_MAX &&
              r.get_bytes(rec->first_ca_name, head.first_ca_name_len) &&
              r.get_text(rec->long_text, sizeof rec->long_text) &&
              r.get_text(rec->short_text_1, sizeof rec->short_text_1) &&
              r.get_text(rec->short_text_2, sizeof rec->short_text_2) &&
              r.get_text(rec->mid_text_1, sizeof rec->mid_text_1) &&
              r.get_text(rec->mid_text_2, sizeof rec->mid_text_2);
    for (uint32_t k = 0; ok && k < head.ca_count; ++k) ok = r.get_text(rec->ca_files[k], sizeof rec->ca_files[k]);
    return ok;
}

// Reads entry |index| from |r| into |rec|, which is zero.  On a bad entry
// writes its failure line and returns false.  Every read goes through |r|,
// bounded by the payload; every write goes to a field of |rec| and fits it.
bool read_entry(Trace &trace, wire::ReadCursor &r, uint32_t index, kiv_cert_info *rec) {
    const wire::ReadCursor start = r;
    // entry_len is traced as soon as it is there, before the other words.
    uint32_t entry_len = 0;
    if (!wire::ReadCursor(r).get_u32(&entry_len)) {
        trace.line("unpack_cert_info_from_reply: ", index, " th entry parse error\n");
        return false;
    }
    trace.line("unpack_cert_info_from_reply: ", index, " th entry_len ", entry_len, "\n");
    wire::CertInfoEntryHead head;
    const bool words = wire::decode(r, &head);
    if (words && !take_words(trace, head, rec)) return false;
    if (!words || !take_fields(r, head, rec) || r.read_since(start) != entry_len) {
        trace.line("unpack_cert_info_from_reply: ", index, " th entry parse error\n");
        return false;
    }
    return true;
}

uint32_t unpack(const void *payload, uint32_t payload_size, kiv_cert_info **records, uint32_t *n) {
    *records = nullptr;
    *n = 0;
    if (payload_size < kCertInfoHeadSize) return CERT_ERR_BAD_DATA;
    HeapPtr<uint8_t> copy = heap_alloc<uint8_t>(payload_size);
    if (!copy) return CERT_ERR_NO_MEMORY;
    std::memcpy(copy.get(), payload, payload_size);

    Trace trace;
    wire::ReadCursor r(copy.get(), payload_size);
    const wire::ReadCursor whole = r;
    // The head is there (16 bytes at least); reply_type is not looked at.
    wire::CertInfoReplyHead head;
    if (!wire::decode(r, &head)) return CERT_ERR_BAD_DATA;
    trace.line("unpack_cert_info_from_reply: reply_status: ", head.reply_status, "\n");
    trace.line("unpack_cert_info_from_reply: reply_data_len : ", head.reply_data_len, "\n");
    if (head.reply_status != 0) return head.reply_status;
    if (head.reply_data_len == 0) return 0;
    trace.line("unpack_cert_info_from_reply: no_entries: ", head.no_entries, "\n");
    if (head.no_entries == 0) return 0;
    if (head.no_entries > CERT_INFO_MAX_ENTRIES) return CERT_ERR_BAD_DATA;

    HeapPtr<kiv_cert_info> array = heap_zeroed<kiv_cert_info>(head.no_entries);
    if (!array) return CERT_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < head.no_entries; ++i)
        if (!read_entry(trace, r, i, array.get() + i)) return CERT_ERR_BAD_DATA;
    // The entries were read within the payload, so a reply_data_len beyond
    // the payload's size can never match here.
    if (r.read_since(whole) != head.reply_data_len) {
        trace.line("unpack_cert_info_from_reply: parse error\n");
        return CERT_ERR_BAD_DATA;
    }
    *records = array.release();
    *n = head.no_entries;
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
