// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "records.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <ostrel_sim.hpp>

#include "fields.h"

namespace ostrel::sim::detail {

namespace {

// Position 0 is the issuer, named in the record itself; each later
// position is the CA above the one before, up to a self-signed root.
void put_chain(const Store &store, CertId id, X509 *cert, kiv_cert_info *r) {
    const Bytes issuer_der = der_of(X509_get_issuer_name(cert));
    if (!issuer_der.empty() && issuer_der.size() <= sizeof r->first_ca_name) {
        std::memcpy(r->first_ca_name, issuer_der.data(), issuer_der.size());
        r->first_ca_name_len = static_cast<uint32_t>(issuer_der.size());
    }
    uint32_t count = 1;  // ca_files[0] stays "" when the issuer is not in the store
    CertId at;
    if (store.issuer_of(id, &at)) {
        count = 0;
        std::vector<CertId> seen;
        for (;;) {
            if (count >= CA_FILES_MAX || std::find(seen.begin(), seen.end(), at) != seen.end()) break;
            seen.push_back(at);
            // An entry names the CA's own file in the runtime store.
            put_field_text(r->ca_files[count], sizeof r->ca_files[count], store.ca_file(at));
            ++count;
            const ossl_ptr<X509> ca = store.cert(at);
            if (!ca || X509_check_issued(ca.get(), ca.get()) == X509_V_OK) break;  // the root
            if (!store.issuer_of(at, &at)) break;
        }
    }
    r->ca_count = count;
}

}  // namespace

kiv_cert_info make_record(const Store &store, CertId id, int64_t at) {
    kiv_cert_info r;
    std::memset(&r, 0, sizeof r);
    const ossl_ptr<X509> parsed = store.cert(id);
    X509 *cert = parsed.get();
    put_field_text(r.mid_text_2, sizeof r.mid_text_2, id.file->name);
    if (cert == nullptr) {  // walked but not parsed: no memory, or a form OpenSSL refuses
        r.info_word_1 = X509_V_ERR_UNSPECIFIED;
        r.ca_count = 1;
        return r;
    }
    r.info_word_1 = store.verify(cert, 0, at).status;
    r.info_word_2 = X509_check_ca(cert) > 0 ? 1 : 0;
    if (store.revocation(cert, at).method == kMethodCrl) {
        r.revoke_check_methods.methods[0] = kMethodCrl;
        r.revoke_check_methods.count = 1;
    }
    put_field_text(r.long_text, sizeof r.long_text, name_or_mark(X509_get_subject_name(cert)));
    put_field_text(r.short_text_1, sizeof r.short_text_1, serial_text(cert));
    put_field_text(r.short_text_2, sizeof r.short_text_2, validity_text(cert));
    put_field_text(r.mid_text_1, sizeof r.mid_text_1, name_or_mark(X509_get_issuer_name(cert)));
    put_chain(store, id, cert, &r);
    ERR_clear_error();
    return r;
}

bool encode_records(const Store &store, const std::vector<CertId> &which, int64_t at, Bytes *out) {
    if (which.size() > CERT_INFO_MAX_ENTRIES) return false;
    std::vector<kiv_cert_info> records;
    records.reserve(which.size());
    for (CertId id : which) records.push_back(store.record(id, at));
    uint8_t *reply = nullptr;
    uint32_t len = 0;
    const uint32_t rc = pack_cert_info_to_reply(records.empty() ? nullptr : records.data(),
                                                static_cast<int32_t>(records.size()), &reply, &len);
    if (rc == 0 && reply != nullptr) out->assign(reply, reply + len);
    std::free(reply);  // also a reply left behind by a failed read-back check
    return rc == 0;
}

}  // namespace ostrel::sim::detail
