// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The certificate information reply codec.  The encoder writes through one
// cursor into a buffer sized for the largest entries and trims it once; the
// decoder reads a private copy of the payload through one cursor into an
// array whose records it writes whole, zero wherever the reply carries
// nothing.  Both write their trace lines to standard output, each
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

using wire::kCertInfoEntryHeadSize;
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

// The bytes of a record from the field at |offset| on: a block that spans
// several fields is read or written through them.
const uint8_t *bytes_from(const kiv_cert_info &rec, size_t offset) {
    return reinterpret_cast<const uint8_t *>(&rec) + offset;
}
uint8_t *bytes_from(kiv_cert_info *rec, size_t offset) { return reinterpret_cast<uint8_t *>(rec) + offset; }

// From short_text_1 to the last counted file name, the fields lie back to
// back in the record in the order of their texts in the entry.
constexpr bool follows(size_t field, size_t previous, size_t previous_size) { return field == previous + previous_size; }
static_assert(follows(offsetof(kiv_cert_info, short_text_2), offsetof(kiv_cert_info, short_text_1),
                      CERT_INFO_SHORT_TEXT_SIZE) &&
                  follows(offsetof(kiv_cert_info, mid_text_1), offsetof(kiv_cert_info, short_text_2),
                          CERT_INFO_SHORT_TEXT_SIZE) &&
                  follows(offsetof(kiv_cert_info, mid_text_2), offsetof(kiv_cert_info, mid_text_1),
                          CERT_INFO_MID_TEXT_SIZE) &&
                  follows(offsetof(kiv_cert_info, ca_files), offsetof(kiv_cert_info, mid_text_2),
                          CERT_INFO_MID_TEXT_SIZE),
              "short_text_1 to the last file name lie back to back, in the order of the entry");
constexpr size_t kTextBlock = offsetof(kiv_cert_info, short_text_1);
// The fields of that block before the file names.
constexpr size_t kBlockFields[] = {CERT_INFO_SHORT_TEXT_SIZE, CERT_INFO_SHORT_TEXT_SIZE, CERT_INFO_MID_TEXT_SIZE,
                                   CERT_INFO_MID_TEXT_SIZE};

// The size of the texts of a record with |ca_count| file names whose every
// text fills its field, and of the block from short_text_1 on among them.
constexpr uint32_t block_size(uint32_t ca_count) {
    return 2 * CERT_INFO_SHORT_TEXT_SIZE + 2 * CERT_INFO_MID_TEXT_SIZE + ca_count * CERT_INFO_CA_FILE_SIZE;
}
constexpr uint32_t full_texts_size(uint32_t ca_count) { return CERT_INFO_LONG_TEXT_SIZE + block_size(ca_count); }

// Appends the texts of a record whose every text fills its field as two
// blocks, long_text and the texts from short_text_1 on.  The fields are
// tested one by one, none waiting for another's NUL.  False, with nothing
// written, unless every text fills its field.
bool put_full_texts(wire::WriteCursor &w, const kiv_cert_info &rec) {
    bool full = wire::fills_field(rec.long_text, sizeof rec.long_text) &&
                wire::fills_field(rec.short_text_1, sizeof rec.short_text_1) &&
                wire::fills_field(rec.short_text_2, sizeof rec.short_text_2) &&
                wire::fills_field(rec.mid_text_1, sizeof rec.mid_text_1) &&
                wire::fills_field(rec.mid_text_2, sizeof rec.mid_text_2);
    for (uint32_t k = 0; full && k < rec.ca_count; ++k)
        full = wire::fills_field(rec.ca_files[k], sizeof rec.ca_files[k]);
    if (!full) return false;
    w.put_bytes(rec.long_text, sizeof rec.long_text);
    w.put_bytes(bytes_from(rec, kTextBlock), block_size(rec.ca_count));
    return true;
}

// Appends the texts of a record one after the other, each up to its NUL.
void put_texts(wire::WriteCursor &w, const kiv_cert_info &rec) {
    w.put_text(rec.long_text, sizeof rec.long_text);
    w.put_text(rec.short_text_1, sizeof rec.short_text_1);
    w.put_text(rec.short_text_2, sizeof rec.short_text_2);
    w.put_text(rec.mid_text_1, sizeof rec.mid_text_1);
    w.put_text(rec.mid_text_2, sizeof rec.mid_text_2);
    for (uint32_t k = 0; k < rec.ca_count; ++k) w.put_text(rec.ca_files[k], sizeof rec.ca_files[k]);
}

// Appends the entry of |rec|, whose counts are within their limits.  A
// text or counted file name without its NUL inside its field leaves |w|
// failed.
void put_entry(wire::WriteCursor &w, const kiv_cert_info &rec) {
    wire::encode(w, entry_head(rec));
    w.put_bytes(rec.first_ca_name, rec.first_ca_name_len);
    if (!put_full_texts(w, rec)) put_texts(w, rec);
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

// The array comes from malloc, and every byte of a decoded record ends
// written: what its entry carries, and zero for all the rest.  A reply
// whose entries are short is mostly zeros, so its array is zeroed whole in
// one pass first and only the carried bytes follow; in a reply whose
// entries nearly fill their records each field's rest is zeroed as the
// field is written.
bool zero_whole_first(uint32_t reply_data_len, uint32_t no_entries) {
    return reply_data_len < no_entries * (kRecordSize / 2);
}

// Zeros |size| bytes of a field that its entry leaves empty, unless the
// array was zeroed whole.
void zero_rest(void *field, size_t size, bool zeroed) {
    if (!zeroed && size != 0) wire::zero_bytes(field, size);
}

// Fields that lie back to back in the record, each taking the next text of
// the entry.  A text that fills its field ends where the next field begins,
// in the entry as in the record, so the texts up to the first that does
// not fill its field are copied as one block; the rest of that field is
// zeroed and the next block begins with the next field.
class TextRun {
public:
    TextRun(const wire::ReadCursor &r, void *first_field, bool zeroed)
        : from_(r), field_(static_cast<uint8_t *>(first_field)), zeroed_(zeroed) {}

    // Passes over the next text of |r|, which must fit the next field, of
    // |size| bytes.
    [[nodiscard]] bool text(wire::ReadCursor &r, size_t size) {
        size_t n = 0;
        if (!r.peek_text(size, &n) || !r.skip(n)) return false;
        return n == size || copy(r, size - n);
    }

    // Copies the texts passed over and not copied yet.
    [[nodiscard]] bool end(const wire::ReadCursor &r) { return copy(r, 0); }

private:
    // Copies the texts passed over since the block began, then zeros the
    // |rest| of the last one's field.
    bool copy(const wire::ReadCursor &r, size_t rest) {
        const size_t n = r.read_since(from_);
        if (!from_.get_bytes(field_, n)) return false;
        zero_rest(field_ + n, rest, zeroed_);
        field_ += n + rest;
        return true;
    }

    wire::ReadCursor from_;  // where the block's texts begin in the entry
    uint8_t *field_;         // where they go in the record
    bool zeroed_;
};

// Copies the words of an entry into |rec|, and zero into its method slots
// from count on.  False, with the failure line written, for a count above
// its limit.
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
    for (uint32_t j = 0; j < REVOKE_CHECK_METHODS_MAX; ++j)
        rec->revoke_check_methods.methods[j] = j < head.count ? head.methods[j] : 0;
    return true;
}

// The texts of an entry whose every text fills its field, read without
// waiting for each NUL in turn: each text is tested where it must begin if
// those before it fill theirs, so the tests run side by side, and then
// long_text and the texts from short_text_1 on are copied as two blocks.
// False, with |r| and |rec| untouched, unless every text fills its field.
bool take_full_texts(wire::ReadCursor &r, uint32_t ca_count, kiv_cert_info *rec) {
    bool full = r.fills_field(0, sizeof rec->long_text);
    size_t at = sizeof rec->long_text;
    const size_t fields = 4 + ca_count;
    for (size_t f = 0; full && f < fields; ++f) {
        const size_t size = f < 4 ? kBlockFields[f] : sizeof rec->ca_files[0];
        full = r.fills_field(at, size);
        at += size;
    }
    return full && r.get_bytes(rec->long_text, sizeof rec->long_text) &&
           r.get_bytes(bytes_from(rec, kTextBlock), block_size(ca_count));
}

// The texts of an entry one after the other, each up to its NUL.
bool take_texts(wire::ReadCursor &r, uint32_t ca_count, kiv_cert_info *rec, bool zeroed) {
    TextRun long_text(r, rec->long_text, zeroed);
    if (!long_text.text(r, sizeof rec->long_text) || !long_text.end(r)) return false;
    TextRun texts(r, bytes_from(rec, kTextBlock), zeroed);
    const size_t fields = 4 + ca_count;
    for (size_t f = 0; f < fields; ++f)
        if (!texts.text(r, f < 4 ? kBlockFields[f] : sizeof rec->ca_files[0])) return false;
    return texts.end(r);
}

// Reads what follows the words of an entry of |entry_len| bytes: the first
// CA name, the five texts and the counted file names, each into its field
// of |rec| and fitting it; what they leave of their fields, and the file
// names past ca_count, end zero.
bool take_fields(wire::ReadCursor &r, const wire::CertInfoEntryHead &head, uint32_t entry_len, kiv_cert_info *rec,
                 bool zeroed) {
    const uint32_t name_len = head.first_ca_name_len;
    if (name_len > sizeof rec->first_ca_name || head.ca_count > CA_FILES_MAX) return false;
    if (!r.get_bytes(rec->first_ca_name, name_len)) return false;
    zero_rest(rec->first_ca_name + name_len, sizeof rec->first_ca_name - name_len, zeroed);
    // An entry as long as full texts make it mostly has them.
    const bool full = entry_len == kCertInfoEntryHeadSize + name_len + full_texts_size(head.ca_count) &&
                      take_full_texts(r, head.ca_count, rec);
    if (!full && !take_texts(r, head.ca_count, rec, zeroed)) return false;
    if (head.ca_count < CA_FILES_MAX)
        zero_rest(rec->ca_files[head.ca_count], (CA_FILES_MAX - head.ca_count) * sizeof rec->ca_files[0], zeroed);
    return true;
}

// Reads entry |index| from |r| into |rec|.  On a bad entry writes its
// failure line and returns false.  Every read goes through |r|, bounded by
// the payload; every write goes to a field of |rec| and fits it.
bool read_entry(Trace &trace, wire::ReadCursor &r, uint32_t index, kiv_cert_info *rec, bool zeroed) {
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
    if (!words || !take_fields(r, head, entry_len, rec, zeroed) || r.read_since(start) != entry_len) {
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

    const size_t array_size = head.no_entries * kRecordSize;
    HeapPtr<kiv_cert_info> array = heap_alloc<kiv_cert_info>(array_size);
    if (!array) return CERT_ERR_NO_MEMORY;
    const bool zeroed = zero_whole_first(head.reply_data_len, head.no_entries);
    if (zeroed) wire::zero_bytes(array.get(), array_size);
    for (uint32_t i = 0; i < head.no_entries; ++i)
        if (!read_entry(trace, r, i, array.get() + i, zeroed)) return CERT_ERR_BAD_DATA;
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
