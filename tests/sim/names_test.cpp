// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Names in records as people read them: UTF-8, and a cut that shows.
#include <cstdlib>
#include <cstring>

#include <ostrel_sim_names.hpp>

#include "sim_fixture.h"
#include "support/certs.h"

namespace ostrel::test {
namespace {

class NamesTest : public SimTest {
protected:
    // The record of the certificate in store file |file|.
    kiv_cert_info record_of(const std::string &file) {
        kiv_cert_info *records = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
        kiv_cert_info out{};
        for (uint32_t i = 0; i < n; ++i)
            if (std::string(records[i].mid_text_2) == file) out = records[i];
        std::free(records);
        EXPECT_EQ(std::string(out.mid_text_2), file);
        return out;
    }
};

// Whether |s| is whole UTF-8: no character cut in two.
bool whole_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

TEST_F(NamesTest, NamesAreUtf8AsOpenSslPrintsThemWithRfc2253AndNoEscapes) {
    write_store_file("gold.pem", make_cert({{"C", "HU"}, {"O", "NetLock Kft."},
                                            {"CN", "NetLock Arany (Class Gold) Főtanúsítvány"}})
                                     .pem);
    const kiv_cert_info r = record_of("gold.pem");
    EXPECT_STREQ(r.long_text, "CN=NetLock Arany (Class Gold) Főtanúsítvány,O=NetLock Kft.,C=HU");
    EXPECT_STREQ(r.mid_text_1, r.long_text);  // self-signed
}

// A name longer than its field is cut at a character boundary and ends
// with "..."; an issuer whose DER name does not fit first_ca_name leaves it
// empty rather than cut.
TEST_F(NamesTest, ATextThatDoesNotFitIsCutAtACharacterAndMarked) {
    // "CN=a,OU=üü...": both fields end inside a two-byte character.
    NameEntries long_name;
    std::string umlauts;
    for (int i = 0; i < 30; ++i) umlauts += "ü";
    for (int i = 0; i < 10; ++i) long_name.push_back({"OU", umlauts});
    long_name.push_back({"CN", "a"});
    const TestCert cert = make_cert(long_name);
    write_store_file("long.pem", cert.pem);
    const kiv_cert_info r = record_of("long.pem");
    const std::string full = *sim::der_name_text(name_der(long_name).data(), name_der(long_name).size());
    ASSERT_GT(full.size(), sizeof r.mid_text_1 - 1);
    ASSERT_GT(name_der(long_name).size(), sizeof r.first_ca_name);
    for (const auto &[field, size] : {std::pair{std::string(r.mid_text_1), sizeof r.mid_text_1},
                                      std::pair{std::string(r.long_text), sizeof r.long_text}}) {
        if (full.size() < size) {
            EXPECT_EQ(field, full);
            continue;
        }
        ASSERT_GE(field.size(), 3u);
        EXPECT_EQ(field.substr(field.size() - 3), "...");
        EXPECT_LE(field.size(), size - 1);
        EXPECT_EQ(field.size(), size - 2) << "cut where a whole character would fit";
        const std::string kept = field.substr(0, field.size() - 3);
        EXPECT_EQ(full.compare(0, kept.size(), kept), 0);
        EXPECT_TRUE(whole_utf8(kept)) << kept;
    }
    const uint32_t name_len = r.first_ca_name_len;  // a packed field: read by value
    EXPECT_EQ(name_len, 0u);
}

}  // namespace
}  // namespace ostrel::test
