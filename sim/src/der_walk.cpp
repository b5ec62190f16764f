// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "der_walk.h"

#include <openssl/crypto.h>

#include <initializer_list>

namespace ostrel::sim::detail {

namespace {

// Universal tags the walk asks for.
constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06;
constexpr uint8_t kUtcTime = 0x17, kGeneralizedTime = 0x18, kSequence = 0x30, kSet = 0x31;
constexpr uint8_t kBmpString = 0x1E, kUniversalString = 0x1C;

// One DER element: its tag byte, where its content lies, and where the
// whole element (tag and length included) begins.
struct Element {
    uint8_t tag = 0;
    size_t start = 0, content = 0, len = 0;
    size_t end() const { return content + len; }
};

// A reading cursor over the content of one element: each read checks that
// the element it reads lies within, and leaves the cursor as it was when
// it does not.
class Reader {
public:
    Reader(const uint8_t *base, size_t from, size_t to) : base_(base), at_(from), end_(to) {}
    bool done() const { return at_ == end_; }
    const uint8_t *base() const { return base_; }

    bool next(Element *e) {
        size_t p = at_;
        if (p >= end_) return false;
        const uint8_t tag = base_[p++];
        if ((tag & 0x1F) == 0x1F) {  // a tag number in further bytes
            do {
                if (p >= end_) return false;
            } while ((base_[p++] & 0x80) != 0);
        }
        if (p >= end_) return false;
        size_t len = base_[p++];
        if (len & 0x80) {
            const size_t n = len & 0x7F;
            if (n == 0 || n > 4 || end_ - p < n) return false;  // indefinite, or longer than any block
            len = 0;
            for (size_t i = 0; i < n; ++i) len = (len << 8) | base_[p++];
        }
        if (len > end_ - p) return false;
        *e = {tag, at_, p, len};
        at_ = p + len;
        return true;
    }
    // The next element, which must have |tag|.
    bool expect(uint8_t tag, Element *e) {
        const size_t keep = at_;
        if (next(e) && e->tag == tag) return true;
        at_ = keep;
        return false;
    }
    // The next element if it has |tag|; nothing read otherwise.
    bool optional(uint8_t tag, Element *e) { return expect(tag, e); }
    Reader inside(const Element &e) const { return Reader(base_, e.content, e.end()); }

private:
    const uint8_t *base_;
    size_t at_, end_;
};

Span span_of(const Element &e) {
    return {static_cast<uint32_t>(e.start), static_cast<uint32_t>(e.end() - e.start)};
}

// FNV-1a, 64 bits.
struct Hash {
    uint64_t h = 0xcbf29ce484222325ULL;
    void add(uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
};

// Adds what OpenSSL's canonical form keeps of a value in every case: its
// ASCII letters (lower case) and digits, read in code units of its string
// type.  Whatever else canonicalisation does (cases, spaces, string types)
// cannot tell two such values apart, so equal canonical forms hash alike.
void add_value(Hash *h, const Element &v, const uint8_t *base) {
    const size_t width = v.tag == kBmpString ? 2 : v.tag == kUniversalString ? 4 : 1;
    for (size_t i = 0; i + width <= v.len; i += width) {
        uint32_t c = 0;
        for (size_t k = 0; k < width; ++k) c = (c << 8) | base[v.content + i + k];
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) h->add(static_cast<uint8_t>(c));
    }
}

// Walks a Name (SEQUENCE OF SET OF SEQUENCE {OID, value}) and its key.
bool walk_name(const Element &name, const uint8_t *base, uint64_t *key) {
    if (name.tag != kSequence) return false;
    Hash h;
    Reader rdns(base, name.content, name.end());
    Element rdn;
    while (rdns.next(&rdn)) {
        if (rdn.tag != kSet) return false;
        Reader avas = rdns.inside(rdn);
        Element ava;
        while (avas.next(&ava)) {
            Reader parts = avas.inside(ava);
            Element oid, value;
            if (ava.tag != kSequence || !parts.expect(kOid, &oid) || !parts.next(&value) || !parts.done()) return false;
            for (size_t i = 0; i < oid.len; ++i) h.add(base[oid.content + i]);
            h.add(0);  // the value after the type, wherever the type ends
            add_value(&h, value, base);
            h.add(0);
        }
        if (!avas.done()) return false;
    }
    if (!rdns.done()) return false;
    *key = h.h;
    return true;
}

bool is_time(const Element &e) { return e.tag == kUtcTime || e.tag == kGeneralizedTime; }

// The days from 1970-01-01 to |y|-|m|-|d| (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    return era * 146097 + static_cast<int64_t>(yoe * 365 + yoe / 4 - yoe / 100 + doy) - 719468;
}

// A DER time as seconds since 1970: UTCTime YYMMDDHHMMSSZ (years 1950 to
// 2049, as RFC 5280 reads them) or GeneralizedTime YYYYMMDDHHMMSSZ; false
// for any other form, which the walk leaves to OpenSSL.
bool time_of(const Element &e, const uint8_t *base, int64_t *out) {
    const size_t digits = e.tag == kUtcTime ? 12 : 14;
    if (!is_time(e) || e.len != digits + 1 || base[e.content + digits] != 'Z') return false;
    int v[6] = {};
    size_t at = e.content;
    const auto two = [&](int *to) {
        const uint8_t a = base[at], b = base[at + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') return false;
        *to = (a - '0') * 10 + (b - '0');
        at += 2;
        return true;
    };
    int century = 0;
    if (e.tag == kGeneralizedTime && !two(&century)) return false;
    for (int &x : v)
        if (!two(&x)) return false;
    const int year = e.tag == kUtcTime ? (v[0] < 50 ? 2000 : 1900) + v[0] : century * 100 + v[0];
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60) return false;
    *out = days_from_civil(year, static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2])) * 86400 + v[3] * 3600 +
           v[4] * 60 + v[5];
    return true;
}

// Validity: SEQUENCE {Time, Time}.
bool walk_validity(const Reader &tbs, const Element &e, CertFacts *out) {
    Reader r = tbs.inside(e);
    Element a, b;
    if (!(e.tag == kSequence && r.next(&a) && is_time(a) && r.next(&b) && is_time(b) && r.done())) return false;
    out->validity_read = time_of(a, tbs.base(), &out->not_before) && time_of(b, tbs.base(), &out->not_after);
    return true;
}

// Extensions: [3] { SEQUENCE OF SEQUENCE {OID, BOOLEAN?, OCTET STRING} }.
bool walk_extensions(const Reader &tbs, const Element &e) {
    Reader outer = tbs.inside(e);
    Element list, ext;
    if (!outer.expect(kSequence, &list) || !outer.done()) return false;
    Reader exts = outer.inside(list);
    while (exts.next(&ext)) {
        Reader parts = exts.inside(ext);
        Element oid, critical, value;
        if (ext.tag != kSequence || !parts.expect(kOid, &oid)) return false;
        (void)parts.optional(kBoolean, &critical);
        if (!parts.expect(kOctetString, &value) || !parts.done()) return false;
    }
    return exts.done();
}

// The fields of a TBSCertificate, in order.
bool walk_tbs(Reader tbs, CertFacts *out) {
    const uint8_t *base = tbs.base();
    Element e, issuer, subject, spki, alg, key;
    if (tbs.optional(0xA0, &e)) {  // [0] EXPLICIT version
        Reader v = tbs.inside(e);
        Element n;
        if (!v.expect(kInteger, &n) || !v.done()) return false;
    }
    if (!tbs.expect(kInteger, &e) || !tbs.expect(kSequence, &e)) return false;  // serial, signature
    if (!tbs.next(&issuer) || !walk_name(issuer, base, &out->issuer_key)) return false;
    if (!tbs.next(&e) || !walk_validity(tbs, e, out)) return false;
    if (!tbs.next(&subject) || !walk_name(subject, base, &out->subject_key)) return false;
    if (!tbs.expect(kSequence, &spki)) return false;
    Reader k = tbs.inside(spki);
    if (!k.expect(kSequence, &alg) || !k.expect(kBitString, &key) || !k.done()) return false;
    // issuerUniqueID [1] and subjectUniqueID [2], primitive or not.
    for (const uint8_t tag : {uint8_t{0x81}, uint8_t{0xA1}, uint8_t{0x82}, uint8_t{0xA2}})
        (void)tbs.optional(tag, &e);
    if (tbs.optional(0xA3, &e) && !walk_extensions(tbs, e)) return false;
    out->issuer = span_of(issuer);
    out->subject = span_of(subject);
    return tbs.done();
}

}  // namespace

bool walk_certificate(const uint8_t *der, size_t len, bool whole, CertFacts *out) {
    Reader block(der, 0, len);
    Element cert, tbs, alg, sig;
    if (!block.expect(kSequence, &cert) || (whole && !block.done())) return false;
    Reader parts = block.inside(cert);
    if (!parts.expect(kSequence, &tbs) || !parts.expect(kSequence, &alg) || !parts.expect(kBitString, &sig) ||
        !parts.done())
        return false;
    CertFacts f;
    if (!walk_tbs(parts.inside(tbs), &f)) return false;
    f.cert = span_of(cert);
    *out = f;
    return true;
}

bool walk_crl(const uint8_t *der, size_t len, CrlFacts *out) {
    Reader block(der, 0, len);
    Element crl, tbs, alg, sig, e, issuer;
    if (!block.expect(kSequence, &crl) || !block.done()) return false;
    Reader parts = block.inside(crl);
    if (!parts.expect(kSequence, &tbs) || !parts.expect(kSequence, &alg) || !parts.expect(kBitString, &sig) ||
        !parts.done())
        return false;
    Reader t = parts.inside(tbs);
    (void)t.optional(kInteger, &e);  // version
    if (!t.expect(kSequence, &e) || !t.next(&issuer) || !walk_name(issuer, der, &out->issuer_key)) return false;
    if (!t.next(&e) || !is_time(e)) return false;  // thisUpdate; the rest is left to OpenSSL
    out->this_update_read = time_of(e, der, &out->this_update);
    if (t.optional(kUtcTime, &e) || t.optional(kGeneralizedTime, &e)) {
        out->next_update_given = true;
        out->next_update_read = time_of(e, der, &out->next_update);
    }
    out->issuer = span_of(issuer);
    return true;
}

bool name_key(const uint8_t *der, size_t len, uint64_t *key) {
    Reader r(der, 0, len);
    Element name;
    return r.next(&name) && r.done() && walk_name(name, der, key);
}

bool name_key(const X509_NAME *name, uint64_t *key) {
    unsigned char *der = nullptr;
    const int n = i2d_X509_NAME(name, &der);
    const bool ok = n > 0 && name_key(der, static_cast<size_t>(n), key);
    OPENSSL_free(der);
    return ok;
}

}  // namespace ostrel::sim::detail
