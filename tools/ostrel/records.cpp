// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Certificate information records as JSON and as a table.
#include <cstring>
#include <set>

#include "app.h"
#include "table.h"

namespace ostrel::tool {

namespace {

// Turns certificate records into JSON, JSON back into a record, and a list of records into a text
// table. On the way in, record_from_json() zeroes the record, refuses unknown fields and then runs
// one put function per group of fields, stopping at the first that fails. An absent field is no
// error and stays zero; a wrong one puts a one-line reason in |*why|. The put functions rely on
// that zeroing, as they write neither terminating NULs nor defaults for text. On the way out,
// values are read through the record view, not from the raw struct.
bool put_field(const json &j, const char *key, char *f, size_t size, std::string *why) {
    if (!j.contains(key)) return true;
    if (!j[key].is_string()) {
        *why = std::string(key) + " is not a string";
        return false;
    }
    const std::string s = j[key].get<std::string>();
    // The field is read back as a C string, so a NUL inside would cut the text short unnoticed.
    if (s.find('\0') != std::string::npos) {
        *why = std::string(key) + " holds a NUL byte";
        return false;
    }
    // Equal is too long already, as one byte stays for the NUL: a 16-byte field takes 15 bytes of
    // text.
    if (s.size() >= size) {
        *why = std::string(key) + " is " + std::to_string(s.size()) + " bytes long, more than the " +
               std::to_string(size - 1) + " bytes its field holds";
        return false;
    }
    // Copies no NUL; the one that ends the text is left from the zeroed record.
    std::memcpy(f, s.data(), s.size());
    return true;
}

// An absent key leaves |*out| as the caller set it. Negative numbers and fractions fail the
// unsigned test, and the value is compared as 64 bits so that 4294967296 is refused and not cut to
// 0.
bool get_u32(const json &j, const char *key, uint32_t *out, std::string *why) {
    if (!j.contains(key)) return true;
    if (!j[key].is_number_unsigned() || j[key].get<uint64_t>() > UINT32_MAX) {
        *why = std::string(key) + " is not a number from 0 to 4294967295";
        return false;
    }
    *out = static_cast<uint32_t>(j[key].get<uint64_t>());
    return true;
}

// Takes both cases; -1 marks any other character, so callers test for it before they combine
// digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Two lower-case digits per byte, high half first, with |sep| only between bytes: 0a and ff with
// ":" give "0a:ff". No bytes give an empty string.
std::string hex_bytes(std::span<const uint8_t> bytes, const char *sep) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += sep;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The record view bounds every field by the record's limits.
json record_json(const ostrel::cert_info_view &r) {
    json methods = json::array();
    for (uint32_t m : r.methods()) methods.push_back(m);
    json files = json::array();
    for (int32_t p : r.ca_positions()) files.push_back(std::string(r.ca_file(p)));
    return {{"info_word_1", r.info_word_1()},
            {"info_word_2", r.info_word_2()},
            {"revoke_check_methods", methods},
            {"long_text", std::string(r.long_text())},
            {"first_ca_name", hex_bytes(r.first_ca_name())},
            {"short_text_1", std::string(r.short_text_1())},
            {"short_text_2", std::string(r.short_text_2())},
            {"mid_text_1", std::string(r.mid_text_1())},
            {"mid_text_2", std::string(r.mid_text_2())},
            {"ca_files", files}};
}

json records_json(const ostrel::cert_info_array &records) {
    json list = json::array();
    for (ostrel::cert_info_view r : records) list.push_back(record_json(r));
    return list;
}

namespace {

// Always false, so that a check can set the reason and fail in one return statement.
bool refuse(std::string *why, std::string text) {
    *why = std::move(text);
    return false;
}

const std::set<std::string> &record_keys() {
    static const std::set<std::string> keys = {"info_word_1", "info_word_2", "revoke_check_methods", "long_text",
                                               "first_ca_name", "short_text_1", "short_text_2", "mid_text_1",
                                               "mid_text_2", "ca_files"};
    return keys;
}

// Runs before the put functions, which look keys up and so need an object. They also pass over
// absent fields, so without this check a misspelt name would be lost without a word.
bool check_keys(const json &j, std::string *why) {
    if (!j.is_object()) return refuse(why, "a record is a JSON object");
    for (const auto &[key, value] : j.items())
        if (record_keys().count(key) == 0) return refuse(why, "unknown field \"" + key + "\"");
    return true;
}

// Both words are read before either is stored; an absent one is stored as 0.
bool put_info_words(const json &j, kiv_cert_info *r, std::string *why) {
    uint32_t w1 = 0, w2 = 0;
    if (!get_u32(j, "info_word_1", &w1, why) || !get_u32(j, "info_word_2", &w2, why)) return false;
    r->info_word_1 = w1;
    r->info_word_2 = w2;
    return true;
}

bool put_methods(const json &j, kiv_cert_info *r, std::string *why) {
    if (!j.contains("revoke_check_methods")) return true;
    const json &m = j["revoke_check_methods"];
    // The size is checked before the loop writes to the fixed array. The message spells out the
    // limit, so it has to change along with the constant.
    if (!m.is_array() || m.size() > REVOKE_CHECK_METHODS_MAX)
        return refuse(why, "revoke_check_methods is a list of at most 5 numbers");
    for (size_t i = 0; i < m.size(); ++i) {
        if (!m[i].is_number_unsigned() || m[i].get<uint64_t>() > UINT32_MAX)
            return refuse(why, "revoke_check_methods holds a value that is not a 32-bit number");
        r->revoke_check_methods.methods[i] = static_cast<uint32_t>(m[i].get<uint64_t>());
    }
    // Set last, once every entry up to it has been filled.
    r->revoke_check_methods.count = static_cast<uint32_t>(m.size());
    return true;
}

bool put_texts(const json &j, kiv_cert_info *r, std::string *why) {
    return put_field(j, "long_text", r->long_text, sizeof r->long_text, why) &&
           put_field(j, "short_text_1", r->short_text_1, sizeof r->short_text_1, why) &&
           put_field(j, "short_text_2", r->short_text_2, sizeof r->short_text_2, why) &&
           put_field(j, "mid_text_1", r->mid_text_1, sizeof r->mid_text_1, why) &&
           put_field(j, "mid_text_2", r->mid_text_2, sizeof r->mid_text_2, why);
}

bool put_first_ca_name(const json &j, kiv_cert_info *r, std::string *why) {
    if (!j.contains("first_ca_name")) return true;
    const json &h = j["first_ca_name"];
    // A value that is no string becomes "?", whose odd length the next check refuses, so one
    // message covers every wrong form.
    const std::string hex = h.is_string() ? h.get<std::string>() : std::string("?");
    const char *wrong = "first_ca_name is hexadecimal of at most 513 bytes";
    // Two digits make a byte. The name may fill its field completely, unlike the texts, because
    // its length is stored beside it and no NUL is needed.
    if (hex.size() % 2 != 0 || hex.size() / 2 > sizeof r->first_ca_name) return refuse(why, wrong);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return refuse(why, wrong);
        // "3a" gives 3 * 16 + 10 = 58.
        r->first_ca_name[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
    }
    r->first_ca_name_len = static_cast<uint32_t>(hex.size() / 2);
    return true;
}

bool put_ca_files(const json &j, kiv_cert_info *r, std::string *why) {
    if (!j.contains("ca_files")) return true;
    const json &f = j["ca_files"];
    if (!f.is_array() || f.size() > CA_FILES_MAX) return refuse(why, "ca_files is a list of at most 10 file names");
    for (size_t k = 0; k < f.size(); ++k) {
        const std::string name = "ca_files[" + std::to_string(k) + "]";
        // Wraps the entry in an object of one key, so that put_field() applies its checks for
        // type, NUL and length and names the entry in its message, as in "ca_files[2] is not a
        // string".
        if (!put_field(json{{name, f[k]}}, name.c_str(), r->ca_files[k], sizeof r->ca_files[k], why)) return false;
    }
    r->ca_count = static_cast<uint32_t>(f.size());
    return true;
}

}  // namespace

bool record_from_json(const json &j, kiv_cert_info *r, std::string *why) {
    // Must come first: it ends every text, and gives absent fields and counts their zero. After a
    // failure |*r| may be partly filled, so callers use it only when this returns true.
    std::memset(r, 0, sizeof *r);
    return check_keys(j, why) && put_info_words(j, r, why) && put_methods(j, r, why) && put_texts(j, r, why) &&
           put_first_ca_name(j, r, why) && put_ca_files(j, r, why);
}

std::string records_table(const ostrel::cert_info_array &records, size_t width) {
    std::vector<std::vector<std::string>> rows = {
        {"#", "FILE", "SUBJECT", "ISSUER", "SERIAL", "NOT AFTER", "CAS", "STATUS"}};
    for (size_t i = 0; i < records.size(); ++i) {
        const ostrel::cert_info_view r = records[i];
        const std::string validity(r.short_text_2());
        // Of a validity written as start/end only the part after the first slash is shown: "A/B"
        // gives "B". Text without a slash is shown whole.
        const size_t slash = validity.find('/');
        rows.push_back({std::to_string(i), std::string(r.mid_text_2()), std::string(r.long_text()),
                        std::string(r.mid_text_1()), std::string(r.short_text_1()),
                        slash == std::string::npos ? validity : validity.substr(slash + 1),
                        std::to_string(r.ca_count()), std::to_string(r.info_word_1())});
    }
    // The file and the two names give up room on a narrow terminal.
    const std::vector<bool> names = {false, true, true, true, false, false, false, false};
    return layout_table(rows, names, width);
}

}  // namespace ostrel::tool
