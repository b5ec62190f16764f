// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "reference_codec.h"

#include <cstring>

namespace ostrel::test {
namespace {

// Turns reply bytes into records and records into reply bytes, building the trace as a string on
// the way. reference_decode reads the four header words through a Reader, then hands the same
// Reader to decode_entry for each entry, so the final position can be checked against the declared
// length. reference_encode builds each entry apart and appends it, filling in lengths once the
// sizes are known. On a refusal the trace lines written so far stay, while the records or the
// reply remain empty. Words are printed as signed numbers here, so 0xFFFFFFFF appears as -1.
std::string decimal(uint32_t v) { return std::to_string(static_cast<int32_t>(v)); }

// A read position in a payload; each read checks that its bytes are there.
struct Reader {
    const Bytes &b;
    size_t pos = 0;

    // Cannot wrap below zero, because pos moves forward only after a read has found its bytes.
    size_t left() const { return b.size() - pos; }

    bool peek_word(uint32_t *v) const {
        if (left() < 4) return false;
        *v = uint32_t{b[pos]} << 24 | uint32_t{b[pos + 1]} << 16 | uint32_t{b[pos + 2]} << 8 | b[pos + 3];
        return true;
    }
    bool word(uint32_t *v) {
        if (!peek_word(v)) return false;
        pos += 4;
        return true;
    }
    bool bytes(uint8_t *out, size_t n) {
        if (left() < n) return false;
        for (size_t i = 0; i < n; ++i) out[i] = b[pos + i];
        pos += n;
        return true;
    }
    // A text and its NUL, which must lie in the payload and fit the field.
    bool text(char *field, size_t size) {
        // pos stays put until the NUL is found, so left() is constant through the loop. A 65-byte
        // field takes at most 64 characters and the NUL.
        for (size_t i = 0; i < size && i < left(); ++i) {
            field[i] = static_cast<char>(b[pos + i]);
            if (b[pos + i] == 0) {
                pos += i + 1;
                return true;
            }
        }
        return false;
    }
};

const std::string kPrefix = "unpack_cert_info_from_reply: ";

// Entry |i| into |rec| (zeroed), or false with its failure line written.
bool decode_entry(Reader &r, uint32_t i, kiv_cert_info &rec, std::string &out) {
    const size_t start = r.pos;
    auto fail = [&out](const std::string &line) {
        out += line;
        return false;
    };
    const std::string parse_error = kPrefix + std::to_string(i) + " th entry parse error\n";
    uint32_t w[11];
    // The length is peeked, not consumed, so that its trace line comes out even when the rest of
    // the entry is cut short.
    if (!r.peek_word(&w[0])) return fail(parse_error);
    out += kPrefix + std::to_string(i) + " th entry_len " + decimal(w[0]) + "\n";
    for (uint32_t &x : w)
        if (!r.word(&x)) return fail(parse_error);
    rec.info_word_1 = w[1];
    rec.info_word_2 = w[2];
    rec.ca_count = w[3];
    rec.revoke_check_methods.count = w[9];
    rec.first_ca_name_len = w[10];
    // This refusal has its own line in place of the parse error, and it must precede the loop
    // below, which would otherwise run past the five slots.
    if (w[9] > 5) return fail(kPrefix + "revoke_check_methods.count " + decimal(w[9]) + " exceeds max\n");
    for (uint32_t j = 0; j < w[9]; ++j) rec.revoke_check_methods.methods[j] = w[4 + j];
    // The limits come first in the chain, since the reads after them write into fixed fields. The
    // name is raw bytes with a length, the texts end at their NUL.
    bool ok = w[10] <= 513 && w[3] <= 10 && r.bytes(rec.first_ca_name, w[10]) &&
              r.text(rec.long_text, 513) && r.text(rec.short_text_1, 65) && r.text(rec.short_text_2, 65) &&
              r.text(rec.mid_text_1, 193) && r.text(rec.mid_text_2, 193);
    for (uint32_t k = 0; ok && k < w[3]; ++k) ok = r.text(rec.ca_files[k], 193);
    // The entry length counts its own word: 44 bytes of words plus five empty texts of one NUL
    // each make 49.
    if (!ok || r.pos - start != w[0]) return fail(parse_error);
    return true;
}

void put_word(Bytes &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

void set_word(Bytes &b, size_t at, uint32_t v) {
    for (size_t k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// The text of a field and its NUL, or false when the field holds no NUL.
bool put_text(Bytes &b, const char *field, size_t size) {
    // Bytes behind the NUL are not sent, so leftovers in a field never reach the reply.
    for (size_t i = 0; i < size; ++i) {
        b.push_back(static_cast<uint8_t>(field[i]));
        if (field[i] == 0) return true;
    }
    return false;
}

// The entry of |rec|, or false for a record outside its limits.
bool encode_entry(const kiv_cert_info &rec, Bytes &e) {
    const uint32_t count = rec.revoke_check_methods.count, ca_count = rec.ca_count, name_len = rec.first_ca_name_len;
    if (count > 5 || ca_count > 10 || name_len > 513) return false;
    // The leading 0 holds the place of the entry length, which is set once the size is known.
    for (uint32_t v : {0u, uint32_t{rec.info_word_1}, uint32_t{rec.info_word_2}, ca_count}) put_word(e, v);
    // Five slots are written whatever the count; those past it become 0 even if the record holds
    // something there.
    for (uint32_t j = 0; j < 5; ++j) put_word(e, j < count ? uint32_t{rec.revoke_check_methods.methods[j]} : 0);
    put_word(e, count);
    put_word(e, name_len);
    e.insert(e.end(), rec.first_ca_name, rec.first_ca_name + name_len);
    bool ok = put_text(e, rec.long_text, 513) && put_text(e, rec.short_text_1, 65) &&
              put_text(e, rec.short_text_2, 65) && put_text(e, rec.mid_text_1, 193) && put_text(e, rec.mid_text_2, 193);
    for (uint32_t k = 0; ok && k < ca_count; ++k) ok = put_text(e, rec.ca_files[k], 193);
    if (ok) set_word(e, 0, static_cast<uint32_t>(e.size()));
    return ok;
}

}  // namespace

ReferenceDecoded reference_decode(const Bytes &payload) {
    ReferenceDecoded d;
    auto refuse = [&d](uint32_t rc) {
        d.rc = rc;
        return d;
    };
    Reader r{payload};
    uint32_t head[4];
    for (uint32_t &w : head)
        if (!r.word(&w)) return refuse(CERT_ERR_BAD_DATA);
    d.out += kPrefix + "reply_status: " + decimal(head[1]) + "\n";
    d.out += kPrefix + "reply_data_len : " + decimal(head[2]) + "\n";
    // A service status wins over whatever else the reply carries and becomes the result as it is.
    if (head[1] != 0) return refuse(head[1]);
    // A declared length of 0 is a success without records, and it ends before the no_entries line.
    if (head[2] == 0) return d;
    d.out += kPrefix + "no_entries: " + decimal(head[3]) + "\n";
    if (head[3] == 0) return d;
    if (head[3] > 16) return refuse(CERT_ERR_BAD_DATA);
    std::vector<kiv_cert_info> records(head[3]);
    std::memset(static_cast<void *>(records.data()), 0, records.size() * sizeof(kiv_cert_info));
    for (uint32_t i = 0; i < head[3]; ++i)
        if (!decode_entry(r, i, records[i], d.out)) return refuse(CERT_ERR_BAD_DATA);
    // The declared length includes the 16 header bytes, as does pos. One entry of 49 bytes
    // therefore needs 65 here.
    if (r.pos != head[2]) {
        d.out += kPrefix + "parse error\n";
        return refuse(CERT_ERR_BAD_DATA);
    }
    // Set only after the last check, so a failure in a late entry does not hand out the earlier
    // ones.
    d.records = records;
    return d;
}

ReferenceEncoded reference_encode(const std::vector<kiv_cert_info> &records) {
    ReferenceEncoded e;
    auto refuse = [&e] {
        e.rc = CERT_ERR_BAD_DATA;
        return e;
    };
    const uint32_t n = static_cast<uint32_t>(records.size());
    if (n > 16) return refuse();
    Bytes reply;
    for (uint32_t v : {1u, 0u, 16u, n}) put_word(reply, v);
    // An empty list gives a bare 16-byte header, whose length word is already right, and no trace.
    if (n == 0) {
        e.reply = reply;
        return e;
    }
    e.out += "reply_size = 16\n";
    std::vector<uint32_t> lens;
    for (const kiv_cert_info &rec : records) {
        Bytes entry;
        if (!encode_entry(rec, entry)) return refuse();
        reply.insert(reply.end(), entry.begin(), entry.end());
        lens.push_back(static_cast<uint32_t>(entry.size()));
        e.out += "entry_len " + std::to_string(entry.size()) + "\nreply_size " + std::to_string(reply.size()) + "\n";
    }
    // Byte 8 is the third header word, the total length, written as 16 above and now replaced by
    // the full size.
    set_word(reply, 8, static_cast<uint32_t>(reply.size()));
    e.out += "length sanity check\nreply_size 16\nno_entries: " + std::to_string(n) + "\n";
    for (uint32_t len : lens) e.out += "entry_len " + std::to_string(len) + "\n";
    e.out += "reply_size " + std::to_string(reply.size()) + "\nreply_len " + std::to_string(reply.size()) + "\n";
    e.reply = reply;
    return e;
}

}  // namespace ostrel::test
