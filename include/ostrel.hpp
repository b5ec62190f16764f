// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/*
 * ostrel.hpp - C++20 interface over the C functions of ostrel.h.
 *
 * Header-only: it adds no symbol to libostrel.so and changes nothing of the
 * C ABI.  It throws nothing and needs no RTTI, so it builds with
 * -fno-exceptions -fno-rtti (std::string is used for messages only).
 *
 * Conventions
 * -----------
 * - Every 32-bit result of the library is a std::error_code: the value is
 *   the result itself (round-trip with result_of()), the message says what
 *   it means.  0 is success.  The codes are of result_category(), except the
 *   CA name lookup's code for a missing CA file (errc::ca_file_missing).
 * - An operation returns outcome<T>: the value together with the error
 *   code.  The same rule holds for every operation: on success the error is
 *   empty and the value holds the result; on failure the error is set and
 *   the value is T{} (an empty buffer or array, false, 0, a zeroed answer).
 * - What the library hands over is held by an owning type (buffer,
 *   cert_info_array, c_string) that releases it with free(), moves, and does
 *   not copy.  release() hands the block back to C code, which then frees it.
 * - Messages (msg_handle) stay the caller's, as in the C interface.
 * - Records are read through cert_info_view, whose accessors are bounded by
 *   the record's fields whatever the record holds.
 *
 * Names
 * -----
 * Each wrapper carries the name of the C function or type it wraps without
 * the kiv_ prefix: kiv_verify_cert is verify_cert, create_kiv_verify_cert_req
 * is create_verify_cert_req, kiv_verify_result is verify_result, and
 * kiv_cert_info is read through cert_info_view and owned in arrays by
 * cert_info_array.  C names without the prefix stay as they are
 * (pack_cert_info_to_reply, is_ldap_server_group_in_use,
 * get_cert_store_path_runtime); call the C function of the same name as
 * ::name (after "using namespace ostrel" the two are ambiguous).  Accessors
 * carry the names of the fields they read (verify_status(), long_text()).
 * Helpers without a C counterpart have names of their own (buffer,
 * byte_view, make_remote_names, result_message).
 *
 * The application still defines the two callbacks that the dispatcher
 * calls, kiv_cert_rcb_process_notification and
 * kiv_cert_rcb_process_response (extern "C", see ostrel.h).
 */
#if !defined(OSTREL_HPP) && (!defined(__cplusplus) || __cplusplus < 202002L)
#error "ostrel.hpp needs C++20 (-std=c++20); C and older C++ use ostrel.h"
#define OSTREL_HPP /* one error, not one per C++20 construct below */
#endif
#ifndef OSTREL_HPP
#define OSTREL_HPP

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <ostrel.h>

namespace ostrel {

/* ==== Results and errors =============================================== */

/* errc names the library's own result codes, for comparisons such as
 * ec == ostrel::errc::bad_format.  CERT_ERR_ERRNO codes compare equal to the
 * std::errc of the errno they carry; the one member among them,
 * ca_file_missing, is the CA name lookup's 0x80DB0002 for a CA file that
 * does not exist, which no messaging failure equals. */
enum class errc : uint32_t {
    no_memory = CERT_ERR_NO_MEMORY,
    ca_file_read = CERT_ERR_CA_FILE_READ,
    bad_data = CERT_ERR_BAD_DATA,
    bad_format = CERT_ERR_BAD_FORMAT,
    bad_index = CERT_ERR_BAD_INDEX,
    none = CERT_RESULT_NONE, /* no payload / not handled / registration failed */
    ca_file_missing = CERT_ERR_ERRNO_BASE | static_cast<uint32_t>(ENOENT),
};

}  // namespace ostrel

/* errc takes part in std::error_code comparisons. */
template <>
struct std::is_error_code_enum<ostrel::errc> : std::true_type {};

namespace ostrel {

/* result_kind says where a 32-bit result comes from. */
enum class result_kind {
    success,         /* 0 */
    library,         /* one of the CERT_ERR_* codes other than CERT_ERR_ERRNO */
    messaging,       /* CERT_ERR_ERRNO(errno): a messaging call failed */
    none,            /* 0xFFFFFFFF: no payload, not handled, registration failed */
    service,         /* any other value: a status that the certificate service sent */
    ca_file_missing, /* the CA name lookup's 0x80DB0002: a CA file does not exist */
};

/* is_messaging_failure tells CERT_ERR_ERRNO codes, 0x80DB0000 to
 * 0x80DB0FFF, from every other result.  (The test of CERT_IS_ERRNO, written
 * without its C casts, which C++ builds with -Wold-style-cast refuse.) */
[[nodiscard]] constexpr bool is_messaging_failure(uint32_t result) noexcept {
    return (result & 0xFFFFF000u) == CERT_ERR_ERRNO_BASE;
}

/* errno_of returns the errno that a CERT_ERR_ERRNO code carries (its low 12
 * bits), or -1 for any other result. */
[[nodiscard]] constexpr int errno_of(uint32_t result) noexcept {
    return is_messaging_failure(result) ? static_cast<int>(result & 0xFFFu) : -1;
}

/* kind_of classifies a 32-bit result on its own.  A bare 0x80DB0002 reads
 * as a messaging failure; the error code of a CA name lookup knows better
 * (kind_of(const std::error_code &)). */
[[nodiscard]] constexpr result_kind kind_of(uint32_t result) noexcept {
    switch (result) {
    case CERT_OK:
        return result_kind::success;
    case CERT_ERR_NO_MEMORY:
    case CERT_ERR_CA_FILE_READ:
    case CERT_ERR_BAD_DATA:
    case CERT_ERR_BAD_FORMAT:
    case CERT_ERR_BAD_INDEX:
        return result_kind::library;
    case CERT_RESULT_NONE:
        return result_kind::none;
    default:
        return is_messaging_failure(result) ? result_kind::messaging : result_kind::service;
    }
}

/* result_name returns the header's name of a result ("CERT_ERR_BAD_FORMAT",
 * "CERT_ERR_ERRNO" for every messaging code, "CERT_RESULT_NONE", "CERT_OK"),
 * or an empty view for a service status. */
[[nodiscard]] constexpr std::string_view result_name(uint32_t result) noexcept {
    switch (result) {
    case CERT_OK:
        return "CERT_OK";
    case CERT_ERR_NO_MEMORY:
        return "CERT_ERR_NO_MEMORY";
    case CERT_ERR_CA_FILE_READ:
        return "CERT_ERR_CA_FILE_READ";
    case CERT_ERR_BAD_DATA:
        return "CERT_ERR_BAD_DATA";
    case CERT_ERR_BAD_FORMAT:
        return "CERT_ERR_BAD_FORMAT";
    case CERT_ERR_BAD_INDEX:
        return "CERT_ERR_BAD_INDEX";
    case CERT_RESULT_NONE:
        return "CERT_RESULT_NONE";
    default:
        return is_messaging_failure(result) ? "CERT_ERR_ERRNO" : "";
    }
}

/* result_message returns the message for any 32-bit result: the meaning of
 * a library code; for CERT_ERR_ERRNO(e) that a messaging call failed, the
 * system's message for e and e itself (0x80DB0002 may also mean that a CA
 * certificate file does not exist); for 0xFFFFFFFF what -1 stands for; for
 * anything else "certificate service status 0x" and the value in 8 hex
 * digits. */
[[nodiscard]] inline std::string result_message(uint32_t result) {
    switch (kind_of(result)) {
    case result_kind::success:
    case result_kind::library:
    case result_kind::none:
        return ostrel_result_text(result);
    default:
        break;
    }
    char number[40];
    if (!is_messaging_failure(result)) {
        std::snprintf(number, sizeof number, "0x%08" PRIX32, result);
        return std::string("certificate service status ") + number;
    }
    const int err = errno_of(result);
    std::snprintf(number, sizeof number, "errno %d", err);
    // Without the operation, the lookup's missing file looks like this code.
    std::string text = err == ENOENT ? "a messaging call failed, or a CA certificate file does not exist"
                                     : "a messaging call failed";
    if (err != 0) text += ": " + std::generic_category().message(err);
    return text + " (" + number + ")";
}

namespace detail {

class result_category_impl final : public std::error_category {
public:
    const char *name() const noexcept override { return "ostrel"; }
    std::string message(int value) const override { return result_message(static_cast<uint32_t>(value)); }
    // A messaging code stands for its errno, so it compares equal to the
    // std::errc of that errno; an allocation failure to not_enough_memory.
    std::error_condition default_error_condition(int value) const noexcept override {
        const auto result = static_cast<uint32_t>(value);
        if (is_messaging_failure(result) && errno_of(result) != 0)
            return {errno_of(result), std::generic_category()};
        if (result == CERT_ERR_NO_MEMORY) return std::errc::not_enough_memory;
        return {value, *this};
    }
};

// The CA name lookup's code for a missing CA file: the same 32 bits as the
// messaging failure with ENOENT, in a category of its own so that it reads
// as what it is.
class ca_file_category_impl final : public std::error_category {
public:
    const char *name() const noexcept override { return "ostrel.ca_file"; }
    std::string message(int value) const override {
        if (static_cast<uint32_t>(value) != static_cast<uint32_t>(errc::ca_file_missing))
            return result_message(static_cast<uint32_t>(value));
        return "a CA certificate file does not exist";
    }
    std::error_condition default_error_condition(int value) const noexcept override {
        if (static_cast<uint32_t>(value) == static_cast<uint32_t>(errc::ca_file_missing))
            return std::errc::no_such_file_or_directory;
        return {value, *this};
    }
};

inline const std::error_category &ca_file_category() noexcept {
    static const ca_file_category_impl category;
    return category;
}

}  // namespace detail

/* result_category is the error category of the 32-bit results of the
 * library; its name is "ostrel". */
[[nodiscard]] inline const std::error_category &result_category() noexcept {
    static const detail::result_category_impl category;
    return category;
}

/* make_error_code makes the error code of a 32-bit result: empty for 0,
 * else the result in result_category(). */
[[nodiscard]] inline std::error_code make_error_code(uint32_t result) noexcept {
    return {static_cast<int>(result), result_category()};
}
/* make_error_code of an errc member, so that errc compares with
 * std::error_code; ca_file_missing has the CA name lookup's category. */
[[nodiscard]] inline std::error_code make_error_code(errc code) noexcept {
    if (code == errc::ca_file_missing) return {static_cast<int>(code), detail::ca_file_category()};
    return make_error_code(static_cast<uint32_t>(code));
}

/* result_of returns the 32-bit result that an error code of the library
 * holds; 0 for an empty code, CERT_RESULT_NONE for a code of another
 * category. */
[[nodiscard]] inline uint32_t result_of(const std::error_code &ec) noexcept {
    if (!ec) return CERT_OK;
    const bool ours = ec.category() == result_category() || ec.category() == detail::ca_file_category();
    return ours ? static_cast<uint32_t>(ec.value()) : CERT_RESULT_NONE;
}

/* kind_of an error code: ca_file_missing for the CA name lookup's missing
 * file, else the kind of its result (see result_of). */
[[nodiscard]] inline result_kind kind_of(const std::error_code &ec) noexcept {
    if (ec == errc::ca_file_missing) return result_kind::ca_file_missing;
    return kind_of(result_of(ec));
}

/* outcome is what an operation returns: its value and its error code.  On
 * success the error is empty; on failure it is set and the value is T{}.
 * Unpacks as auto [value, error] = ... */
template <typename T>
struct outcome {
    T value{};
    std::error_code error;

    [[nodiscard]] bool ok() const noexcept { return !error; }
    explicit operator bool() const noexcept { return ok(); }
};

namespace detail {

// The outcome of a failed operation: the error, and the empty value.
template <typename T>
outcome<T> failure(std::error_code error) {
    return {T{}, error};
}

}  // namespace detail

/* ==== Owning types ====================================================== */

/* free_deleter releases a block of the library with free(). */
struct free_deleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

/* buffer owns a byte block that the library allocated (a request, an
 * encoded reply, a CA name) and its length.  Released with free(); movable,
 * not copyable; a moved-from buffer is empty. */
class buffer {
public:
    buffer() noexcept = default;
    /* buffer(block, size) takes ownership of |block|, |size| bytes from
     * malloc. */
    explicit buffer(uint8_t *block, uint32_t size) noexcept : block_(block), size_(block ? size : 0) {}
    buffer(buffer &&other) noexcept : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)) {}
    buffer &operator=(buffer &&other) noexcept {
        if (this != &other) {
            block_ = std::move(other.block_);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    ~buffer() = default;

    [[nodiscard]] const uint8_t *data() const noexcept { return block_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    /* bytes is a view of the whole block. */
    [[nodiscard]] std::span<const uint8_t> bytes() const noexcept { return {block_.get(), size_}; }
    [[nodiscard]] const uint8_t *begin() const noexcept { return block_.get(); }
    [[nodiscard]] const uint8_t *end() const noexcept { return block_.get() + size_; }
    /* release gives up ownership: the caller frees the returned block. */
    [[nodiscard]] uint8_t *release() noexcept {
        size_ = 0;
        return block_.release();
    }

private:
    std::unique_ptr<uint8_t, free_deleter> block_;
    uint32_t size_ = 0;
};

/* c_string owns a NUL-terminated text that the library allocated (a copy of
 * a store path).  Released with free(); movable, not copyable. */
class c_string {
public:
    c_string() noexcept = default;
    /* c_string(text) takes ownership of |text|, a string from malloc. */
    explicit c_string(char *text) noexcept : text_(text) {}

    /* c_str is the text, or "" when there is none. */
    [[nodiscard]] const char *c_str() const noexcept { return text_ ? text_.get() : ""; }
    [[nodiscard]] std::string_view view() const noexcept { return c_str(); }
    [[nodiscard]] bool empty() const noexcept { return !text_ || text_.get()[0] == '\0'; }
    /* release gives up ownership: the caller frees the returned text. */
    [[nodiscard]] char *release() noexcept { return text_.release(); }

private:
    std::unique_ptr<char, free_deleter> text_;
};

/* byte_view is a read-only view of bytes handed to the library: a
 * certificate or a payload.  It converts from any contiguous container of
 * byte-sized elements (std::vector<uint8_t>, std::string, std::string_view,
 * std::span, std::array, buffer).  A NUL-terminated text (PEM) is viewed
 * only when asked for by name, byte_view(text): it ends at the first NUL,
 * which would cut binary data short.  It does not own what it views. */
class byte_view {
public:
    constexpr byte_view() noexcept = default;
    byte_view(const void *data, std::size_t size) noexcept : data_(data), size_(size) {}
    /* byte_view(text) views the characters of a NUL-terminated text, without
     * the NUL. */
    explicit byte_view(const char *text) noexcept : data_(text), size_(text ? std::strlen(text) : 0) {}
    template <typename C>
        requires(!std::is_array_v<std::remove_cvref_t<C>>) && requires(const C &c) {
            { std::data(c) } -> std::convertible_to<const void *>;
            { std::size(c) } -> std::convertible_to<std::size_t>;
            requires sizeof(*std::data(c)) == 1;
        }
    byte_view(const C &container) noexcept : data_(std::data(container)), size_(std::size(container)) {}

    [[nodiscard]] const void *data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    const void *data_ = nullptr;
    std::size_t size_ = 0;
};

/* ==== Records =========================================================== */

namespace detail {

// The text of a character field: up to its first NUL, or the whole field
// when it holds none.
inline std::string_view field_text(const char *field, std::size_t size) noexcept {
    const void *nul = std::memchr(field, '\0', size);
    return {field, nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - field) : size};
}

template <typename T>
constexpr T smaller(T a, T b) noexcept {
    return a < b ? a : b;
}

}  // namespace detail

/* method_codes holds a record's revocation check method codes, copied out
 * of the record: at most REVOKE_CHECK_METHODS_MAX values, a contiguous
 * range with std::array iterators.  Each methods() call makes a new list,
 * so iterators come only from a list that lives on: range-for over
 * methods() works, methods().begin() does not compile. */
class method_codes {
public:
    using value_type = uint32_t;
    using const_iterator = std::array<uint32_t, REVOKE_CHECK_METHODS_MAX>::const_iterator;
    using iterator = const_iterator;

    constexpr method_codes() noexcept = default;
    /* push_back appends |code|; a full list ignores it. */
    constexpr void push_back(uint32_t code) noexcept {
        if (size_ < codes_.size()) codes_[size_++] = code;
    }

    [[nodiscard]] constexpr const_iterator begin() const & noexcept { return codes_.begin(); }
    [[nodiscard]] constexpr const_iterator end() const & noexcept {
        return codes_.begin() + static_cast<std::ptrdiff_t>(size_);
    }
    [[nodiscard]] constexpr const uint32_t *data() const & noexcept { return codes_.data(); }
    const_iterator begin() const && = delete;  // would dangle at the end of the statement
    const_iterator end() const && = delete;
    const uint32_t *data() const && = delete;
    [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
    [[nodiscard]] constexpr bool empty() const noexcept { return size_ == 0; }
    /* operator[] is code |i|, below size(). */
    [[nodiscard]] constexpr uint32_t operator[](std::size_t i) const noexcept { return codes_[i]; }
    friend constexpr bool operator==(const method_codes &a, const method_codes &b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::array<uint32_t, REVOKE_CHECK_METHODS_MAX> codes_{};
    std::size_t size_ = 0;
};

/* position_range is the positions 0 to size() - 1 of a record's CA list: a
 * span over constant storage, so its iterators stay valid and compare
 * across calls. */
using position_range = std::span<const int32_t>;

namespace detail {

inline constexpr std::array<int32_t, CA_FILES_MAX> ca_list_positions = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
static_assert(CA_FILES_MAX == 10, "a position for each entry of ca_files");

}  // namespace detail

[[nodiscard]] inline outcome<buffer> get_ca_name_from_cert_info(const kiv_cert_info &record, int32_t position);

/* cert_info_view is a read-only view of one kiv_cert_info.  Its accessors
 * never read outside the record: texts end at their first NUL or at the end
 * of their field, counts are cut to the record's limits.  The integers are
 * read by value (the record is packed), so the record may lie at any
 * address.  It does not own the record, which must outlive the view; it
 * converts from a record, so that a range of records reads as views. */
class cert_info_view {
public:
    cert_info_view(const kiv_cert_info &record) noexcept : record_(&record) {}
    cert_info_view(const kiv_cert_info &&) = delete;  // it would outlive a temporary

    /* raw is the record itself. */
    [[nodiscard]] const kiv_cert_info &raw() const noexcept { return *record_; }

    [[nodiscard]] uint32_t info_word_1() const noexcept { return record_->info_word_1; }
    [[nodiscard]] uint32_t info_word_2() const noexcept { return record_->info_word_2; }

    /* long_text, short_text_1, short_text_2, mid_text_1 and mid_text_2 are
     * the record's texts, each bounded by its field (513, 65, 65, 193 and
     * 193 bytes): a field without NUL gives all its bytes. */
    [[nodiscard]] std::string_view long_text() const noexcept {
        return detail::field_text(record_->long_text, sizeof record_->long_text);
    }
    [[nodiscard]] std::string_view short_text_1() const noexcept {
        return detail::field_text(record_->short_text_1, sizeof record_->short_text_1);
    }
    [[nodiscard]] std::string_view short_text_2() const noexcept {
        return detail::field_text(record_->short_text_2, sizeof record_->short_text_2);
    }
    [[nodiscard]] std::string_view mid_text_1() const noexcept {
        return detail::field_text(record_->mid_text_1, sizeof record_->mid_text_1);
    }
    [[nodiscard]] std::string_view mid_text_2() const noexcept {
        return detail::field_text(record_->mid_text_2, sizeof record_->mid_text_2);
    }

    /* method_count is the record's count of revocation check methods, as it
     * stands (it may exceed REVOKE_CHECK_METHODS_MAX in a record that breaks
     * its limits). */
    [[nodiscard]] uint32_t method_count() const noexcept { return record_->revoke_check_methods.count; }
    /* methods are the method codes that count, copied out of the record:
     * the first method_count(), at most REVOKE_CHECK_METHODS_MAX. */
    [[nodiscard]] method_codes methods() const noexcept {
        method_codes codes;
        for (std::size_t i = 0; i < method_slots(); ++i) codes.push_back(record_->revoke_check_methods.methods[i]);
        return codes;
    }
    /* method returns method code |i|; 0 for |i| at or past methods().size(). */
    [[nodiscard]] uint32_t method(std::size_t i) const noexcept {
        return i < method_slots() ? record_->revoke_check_methods.methods[i] : 0;
    }

    /* ca_count is the record's ca_count, as it stands. */
    [[nodiscard]] uint32_t ca_count() const noexcept { return record_->ca_count; }
    /* ca_positions are the positions of the CA list, 0 to ca_count - 1, at
     * most CA_FILES_MAX of them. */
    [[nodiscard]] position_range ca_positions() const noexcept {
        return position_range(detail::ca_list_positions).first(static_cast<std::size_t>(position_count()));
    }
    /* ca_file is entry |position| of ca_files, bounded by its 193 bytes;
     * empty for a position outside ca_positions().  Position 0 is described
     * by first_ca_name(), not by its file entry. */
    [[nodiscard]] std::string_view ca_file(int32_t position) const noexcept {
        if (position < 0 || position >= position_count()) return {};
        const auto k = static_cast<std::size_t>(position);
        return detail::field_text(record_->ca_files[k], sizeof record_->ca_files[k]);
    }
    /* first_ca_name is the DER name of the CA at position 0: the first
     * first_ca_name_len bytes of first_ca_name, at most its 513. */
    [[nodiscard]] std::span<const uint8_t> first_ca_name() const noexcept {
        return {record_->first_ca_name,
                detail::smaller<std::size_t>(record_->first_ca_name_len, sizeof record_->first_ca_name)};
    }
    /* get_ca_name_from_cert_info asks the library for the DER name of the
     * CA at |position| (kiv_get_ca_name_from_cert_info): position 0 from the
     * record, later positions from the CA file in the runtime store. */
    [[nodiscard]] outcome<buffer> get_ca_name_from_cert_info(int32_t position) const {
        return ostrel::get_ca_name_from_cert_info(*record_, position);
    }

private:
    std::size_t method_slots() const noexcept {
        return detail::smaller<uint32_t>(record_->revoke_check_methods.count, REVOKE_CHECK_METHODS_MAX);
    }
    int32_t position_count() const noexcept {
        return static_cast<int32_t>(detail::smaller<uint32_t>(record_->ca_count, CA_FILES_MAX));
    }

    const kiv_cert_info *record_;
};

/* cert_info_array owns an array of records that the library decoded, one
 * heap block released with free().  It is a contiguous range of the records
 * (std::span iterators), each read through a cert_info_view:
 * for (ostrel::cert_info_view r : array).  records() gives them as a span
 * (for pack_cert_info_to_reply or the C functions).  Movable, not copyable;
 * a moved-from array is empty. */
class cert_info_array {
public:
    using iterator = std::span<const kiv_cert_info>::iterator;

    cert_info_array() noexcept = default;
    /* cert_info_array(records, count) takes ownership of |records|, an array
     * of |count| records in one block from malloc. */
    explicit cert_info_array(kiv_cert_info *records, uint32_t count) noexcept
        : records_(records), count_(records ? count : 0) {}
    cert_info_array(cert_info_array &&other) noexcept
        : records_(std::move(other.records_)), count_(std::exchange(other.count_, 0)) {}
    cert_info_array &operator=(cert_info_array &&other) noexcept {
        if (this != &other) {
            records_ = std::move(other.records_);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    cert_info_array(const cert_info_array &) = delete;
    cert_info_array &operator=(const cert_info_array &) = delete;
    ~cert_info_array() = default;

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    /* operator[] views record |i|, below size(). */
    [[nodiscard]] cert_info_view operator[](std::size_t i) const noexcept { return records()[i]; }
    [[nodiscard]] iterator begin() const noexcept { return records().begin(); }
    [[nodiscard]] iterator end() const noexcept { return records().end(); }
    /* records are the raw records, 3512 bytes apart. */
    [[nodiscard]] std::span<const kiv_cert_info> records() const noexcept { return {records_.get(), count_}; }
    /* release gives up ownership: the caller frees the returned array (of
     * the size() it had). */
    [[nodiscard]] kiv_cert_info *release() noexcept {
        count_ = 0;
        return records_.release();
    }

private:
    std::unique_ptr<kiv_cert_info, free_deleter> records_;
    uint32_t count_ = 0;
};

/* ==== Request builders ================================================== */

/* format_der and format_pem are format names that the builders take;
 * "der" and "pem" pass as well. */
inline constexpr const char *format_der = "DER";
inline constexpr const char *format_pem = "PEM";

namespace detail {

// A certificate length for the builders.  One that does not fit 32 bits is
// passed as UINT32_MAX: the builder still tests the format name first and
// then refuses the length with CERT_ERR_NO_MEMORY before it reads anything.
inline uint32_t cert_length(const byte_view &cert) noexcept {
    return cert.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cert.size());
}

template <typename Build>
outcome<buffer> build(Build build_request) {
    uint8_t *block = nullptr;
    uint32_t size = 0;
    const uint32_t rc = build_request(&block, &size);
    if (rc != 0) return failure<buffer>(make_error_code(rc));  // a failing builder hands nothing back
    return {buffer(block, size), {}};
}

}  // namespace detail

/* make_remote_names fills the two 64-byte name fields of a remote
 * verification, each zero-filled behind its name (a name of exactly 64
 * bytes fills its field without NUL).  Empty when a name is longer than 64
 * bytes or holds a NUL, which the request could not carry whole. */
[[nodiscard]] inline std::optional<kiv_remote_names> make_remote_names(std::string_view first,
                                                                      std::string_view second) noexcept {
    kiv_remote_names names;
    std::memset(&names, 0, sizeof names);
    if (first.size() > sizeof names.remote_name_1 || second.size() > sizeof names.remote_name_2) return std::nullopt;
    if (first.find('\0') != std::string_view::npos || second.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::memcpy(names.remote_name_1, first.data(), first.size());
    std::memcpy(names.remote_name_2, second.data(), second.size());
    return names;
}

/* create_verify_cert_req builds a verify request
 * (create_kiv_verify_cert_req).  Errors: bad_format, no_memory (also for a
 * certificate whose request would not fit 32 bits). */
[[nodiscard]] inline outcome<buffer> create_verify_cert_req(byte_view cert, const char *format_name,
                                                            uint32_t verify_flags = 0) {
    return detail::build([&](uint8_t **block, uint32_t *size) {
        return ::create_kiv_verify_cert_req(cert.data(), format_name, detail::cert_length(cert), verify_flags, block,
                                            size);
    });
}

/* create_verify_cert_req_remote builds the remote verify request
 * (create_kiv_verify_cert_req_remote): the two names, then a verify request
 * with verify_flags | remote_flags.  Errors as create_verify_cert_req. */
[[nodiscard]] inline outcome<buffer> create_verify_cert_req_remote(byte_view cert, const char *format_name,
                                                                   uint32_t verify_flags, uint32_t remote_flags,
                                                                   const kiv_remote_names &names) {
    return detail::build([&](uint8_t **block, uint32_t *size) {
        return ::create_kiv_verify_cert_req_remote(cert.data(), format_name, detail::cert_length(cert),
                                                   verify_flags, block, size, remote_flags, &names);
    });
}

/* create_revocation_check_cert_req builds a revocation check request
 * (create_kiv_revocation_check_cert_req).  Errors as
 * create_verify_cert_req. */
[[nodiscard]] inline outcome<buffer> create_revocation_check_cert_req(byte_view cert, const char *format_name) {
    return detail::build([&](uint8_t **block, uint32_t *size) {
        return ::create_kiv_revocation_check_cert_req(cert.data(), format_name, detail::cert_length(cert), block,
                                                      size);
    });
}

/* create_get_all_cert_info_req builds the 8-byte get-all request
 * (create_kiv_get_all_cert_info_req).  Error: no_memory. */
[[nodiscard]] inline outcome<buffer> create_get_all_cert_info_req() {
    return detail::build(
        [](uint8_t **block, uint32_t *size) { return ::create_kiv_get_all_cert_info_req(block, size); });
}

/* ==== Synchronous operations and reply readers ========================== */

/* verify_result is the service's answer to a verification
 * (kiv_verify_result): its status and detail in host order. */
struct verify_result {
    kiv_verify_result block{};

    /* verify_status is the service's status, passed on unchanged. */
    [[nodiscard]] uint32_t verify_status() const noexcept { return block.verify_status; }
    [[nodiscard]] std::span<const uint8_t, sizeof(kiv_verify_result::verify_detail)> verify_detail() const noexcept {
        return std::span<const uint8_t, sizeof(kiv_verify_result::verify_detail)>(block.verify_detail);
    }
    /* verify_detail_text is the detail read as a text: up to its first NUL,
     * or all 1024 bytes when it holds none. */
    [[nodiscard]] std::string_view verify_detail_text() const noexcept {
        return detail::field_text(reinterpret_cast<const char *>(block.verify_detail), sizeof block.verify_detail);
    }
};

/* revocation_result is the service's answer to a revocation check
 * (kiv_revocation_result), in host order. */
struct revocation_result {
    kiv_revocation_result block{};

    /* revoke_status is the service's status, passed on unchanged. */
    [[nodiscard]] uint32_t revoke_status() const noexcept { return block.revoke_status; }
    [[nodiscard]] uint32_t revoke_info() const noexcept { return block.revoke_info; }
};

namespace detail {

inline uint32_t status_word(const kiv_verify_result &block) noexcept { return block.verify_status; }
inline uint32_t status_word(const kiv_revocation_result &block) noexcept { return block.revoke_status; }

// The C operations share one result for their own codes and the service's
// status; they write the result block only when the service answered, and
// then its status word equals the result.  With the status word cleared
// first, a nonzero result is the service's exactly when the block carries
// it, so the two never mix up.
template <typename Answer, typename Call>
outcome<Answer> answered(Call call) {
    outcome<Answer> out;
    const uint32_t rc = call(&out.value.block);
    if (rc != status_word(out.value.block)) return failure<Answer>(make_error_code(rc));
    return out;
}

}  // namespace detail

/* verify_cert has the service verify |cert| and waits (kiv_verify_cert).
 * On success the value holds the service's answer, whatever its status; the
 * error is bad_format, no_memory, a messaging failure, or none for a reply
 * without (or with a too short) payload. */
[[nodiscard]] inline outcome<verify_result> verify_cert(endpoint ep, byte_view cert, const char *format_name,
                                                        uint32_t verify_flags = 0) {
    return detail::answered<verify_result>([&](kiv_verify_result *block) {
        return ::kiv_verify_cert(ep, cert.data(), format_name, detail::cert_length(cert), verify_flags, block);
    });
}

/* verify_cert_remote is verify_cert with the remote verify request, the two
 * names of |names| and verify_flags | remote_flags (kiv_verify_cert_remote). */
[[nodiscard]] inline outcome<verify_result> verify_cert_remote(endpoint ep, byte_view cert, const char *format_name,
                                                               uint32_t verify_flags, uint32_t remote_flags,
                                                               const kiv_remote_names &names) {
    return detail::answered<verify_result>([&](kiv_verify_result *block) {
        return ::kiv_verify_cert_remote(ep, cert.data(), format_name, detail::cert_length(cert), verify_flags,
                                        remote_flags, &names, block);
    });
}

/* revocation_check_cert has the service check the revocation status of
 * |cert| and waits (kiv_revocation_check_cert).  Errors as verify_cert. */
[[nodiscard]] inline outcome<revocation_result> revocation_check_cert(endpoint ep, byte_view cert,
                                                                      const char *format_name) {
    return detail::answered<revocation_result>([&](kiv_revocation_result *block) {
        return ::kiv_revocation_check_cert(ep, cert.data(), format_name, detail::cert_length(cert), block);
    });
}

/* get_verify_cert_from_reply reads the verification reply |reply|
 * (kiv_get_verify_cert_from_reply), for instance a response that the
 * response callback got.  Error: none for a message without payload or with
 * fewer than 1040 bytes.  The message stays the caller's. */
[[nodiscard]] inline outcome<verify_result> get_verify_cert_from_reply(const msg_handle &reply) {
    return detail::answered<verify_result>(
        [&](kiv_verify_result *block) { return ::kiv_get_verify_cert_from_reply(&reply, block); });
}

/* get_revocation_check_cert_from_reply reads the revocation check reply
 * |reply| (kiv_get_revocation_check_cert_from_reply).  Error: none for a
 * message without payload or with fewer than 20 bytes. */
[[nodiscard]] inline outcome<revocation_result> get_revocation_check_cert_from_reply(const msg_handle &reply) {
    return detail::answered<revocation_result>(
        [&](kiv_revocation_result *block) { return ::kiv_get_revocation_check_cert_from_reply(&reply, block); });
}

/* is_ldap_server_group_in_use asks the service whether the LDAP server
 * group |group_name| is in use (::is_ldap_server_group_in_use); a null name
 * is "not in use" and sends nothing.  The value is the answer; the error is
 * a messaging failure, none for a reply with fewer than 4 payload bytes, or
 * no_memory for a name too long to send.  The answer travels in the same 32
 * bits as these codes: an answer word equal to one of them reads as that
 * error (never as "not in use"). */
[[nodiscard]] inline outcome<bool> is_ldap_server_group_in_use(endpoint ep, const char *group_name) {
    const uint32_t answer = ::is_ldap_server_group_in_use(ep, group_name);
    if (is_messaging_failure(answer) || answer == CERT_RESULT_NONE || answer == CERT_ERR_NO_MEMORY)
        return detail::failure<bool>(make_error_code(answer));
    return {answer != 0, {}};
}

/* ==== Certificate information ============================================ */

namespace detail {

template <typename Call>
outcome<cert_info_array> decoded(Call call) {
    kiv_cert_info *records = nullptr;
    uint32_t count = 0;
    const uint32_t rc = call(&records, &count);
    // The readers leave nothing attached on failure; whatever they hand back
    // is owned here all the same.
    cert_info_array owned(records, count);
    if (rc != 0) return failure<cert_info_array>(make_error_code(rc));
    return {std::move(owned), {}};
}

}  // namespace detail

/* get_all_cert_info asks the service for every certificate information
 * record and waits (kiv_get_all_cert_info).  The value is the records (empty
 * when there are none); the error is no_memory, bad_data, a messaging
 * failure, none for a reply without payload, or the service's nonzero reply
 * status (of kind service, unless the service sent a value that is also a
 * library code: the C result carries both the same way). */
[[nodiscard]] inline outcome<cert_info_array> get_all_cert_info(endpoint ep) {
    return detail::decoded([&](kiv_cert_info **records, uint32_t *count) {
        return ::kiv_get_all_cert_info(ep, records, count);
    });
}

/* get_cert_info_from_reply decodes the records of a received get-all
 * response (kiv_get_cert_info_from_reply).  Errors as get_all_cert_info,
 * without messaging failures.  The message stays the caller's. */
[[nodiscard]] inline outcome<cert_info_array> get_cert_info_from_reply(const msg_handle &reply) {
    return detail::decoded([&](kiv_cert_info **records, uint32_t *count) {
        return ::kiv_get_cert_info_from_reply(&reply, records, count);
    });
}

/* get_cert_info_from_notification decodes the records of a received
 * certificate notification (kiv_get_cert_info_from_notification).  Errors
 * as get_cert_info_from_reply. */
[[nodiscard]] inline outcome<cert_info_array> get_cert_info_from_notification(const msg_handle &notification) {
    return detail::decoded([&](kiv_cert_info **records, uint32_t *count) {
        return ::kiv_get_cert_info_from_notification(&notification, records, count);
    });
}

/* pack_cert_info_to_reply encodes |records| into a new certificate
 * information reply (::pack_cert_info_to_reply; it writes trace lines to
 * standard output).  Errors: bad_data (more than CERT_INFO_MAX_ENTRIES
 * records, a method count above its limit, a failed read-back), no_memory. */
[[nodiscard]] inline outcome<buffer> pack_cert_info_to_reply(std::span<const kiv_cert_info> records) {
    if (records.size() > CERT_INFO_MAX_ENTRIES) return detail::failure<buffer>(make_error_code(CERT_ERR_BAD_DATA));
    uint8_t *block = nullptr;
    uint32_t size = 0;
    const uint32_t rc =
        ::pack_cert_info_to_reply(records.data(), static_cast<int32_t>(records.size()), &block, &size);
    buffer reply(block, size);  // a failed read-back still hands the reply over
    if (rc != 0) return detail::failure<buffer>(make_error_code(rc));
    return {std::move(reply), {}};
}

/* unpack_cert_info_from_reply decodes a certificate information reply
 * payload (::unpack_cert_info_from_reply; it writes trace lines to standard
 * output).  Errors: bad_data (also for a payload of 2^32 bytes or more),
 * no_memory, or the reply's nonzero reply status. */
[[nodiscard]] inline outcome<cert_info_array> unpack_cert_info_from_reply(byte_view payload) {
    if (payload.size() > UINT32_MAX) return detail::failure<cert_info_array>(make_error_code(CERT_ERR_BAD_DATA));
    return detail::decoded([&](kiv_cert_info **records, uint32_t *count) {
        return ::unpack_cert_info_from_reply(payload.data(), static_cast<uint32_t>(payload.size()), records, count);
    });
}

/* ==== Asynchronous requests, notifications and dispatch ================== */

namespace detail {

template <typename Send>
outcome<uint32_t> sent(const byte_view &request, Send send) {
    if (request.size() > UINT32_MAX) return failure<uint32_t>(make_error_code(CERT_ERR_NO_MEMORY));
    uint32_t token = 0;
    const uint32_t rc = send(static_cast<uint32_t>(request.size()), &token);
    if (rc != 0) return failure<uint32_t>(make_error_code(rc));
    return {token, {}};
}

}  // namespace detail

/* send_cert_app_req sends a request built by create_verify_cert_req,
 * create_revocation_check_cert_req or create_get_all_cert_info_req and
 * returns at once (kiv_send_cert_app_req).  The value is the token that the
 * response will carry; the error is a messaging failure (a failed send, a
 * zero token, a failed release of the sent message: after the last the
 * response may still come), or no_memory for a request of 2^32 bytes or
 * more.  The request stays the caller's. */
[[nodiscard]] inline outcome<uint32_t> send_cert_app_req(endpoint ep, byte_view request) {
    return detail::sent(request, [&](uint32_t size, uint32_t *token) {
        return ::kiv_send_cert_app_req(ep, request.data(), size, token);
    });
}

/* send_cert_app_req_remote is send_cert_app_req for the remote verify
 * request, under its own opcode (kiv_send_cert_app_req_remote). */
[[nodiscard]] inline outcome<uint32_t> send_cert_app_req_remote(endpoint ep, byte_view request) {
    return detail::sent(request, [&](uint32_t size, uint32_t *token) {
        return ::kiv_send_cert_app_req_remote(ep, request.data(), size, token);
    });
}

/* cert_app_register registers |ep| for the four certificate notifications
 * (kiv_cert_app_register).  Error: none, at the first registration that
 * failed (the earlier ones stay in force). */
[[nodiscard]] inline std::error_code cert_app_register(endpoint ep) {
    return ::kiv_cert_app_register(ep) == 0 ? std::error_code() : make_error_code(CERT_RESULT_NONE);
}

/* get_cert_notify_type is the notify type, 1 to 4, of a certificate
 * notification (kiv_get_cert_notify_type); empty for any other message. */
[[nodiscard]] inline std::optional<int> get_cert_notify_type(const msg_handle &msg) {
    const int32_t type = ::kiv_get_cert_notify_type(&msg);
    if (type < 1) return std::nullopt;
    return type;
}

/* send_cert_dispatch hands a received message to the application's
 * notification or response callback (kiv_send_cert_dispatch) and says
 * whether it did.  The message stays the caller's. */
[[nodiscard]] inline bool send_cert_dispatch(msg_handle &msg) { return ::kiv_send_cert_dispatch(&msg) == 0; }

/* ==== Certificate store ================================================== */

/* get_cert_store_path_persistent computes the persistent store path of the
 * current VDC (::get_cert_store_path_persistent).  The view shows the
 * library's shared buffer, rewritten by the next call from any thread. */
[[nodiscard]] inline std::string_view get_cert_store_path_persistent() noexcept {
    return ::get_cert_store_path_persistent();
}

/* get_cert_store_path_runtime computes the runtime store path of the
 * current VDC (::get_cert_store_path_runtime); it ends in "/".  The view
 * shows the library's shared buffer, rewritten by the next call of the path
 * functions or of a CA name lookup past position 0. */
[[nodiscard]] inline std::string_view get_cert_store_path_runtime() noexcept {
    return ::get_cert_store_path_runtime();
}

/* get_cert_store_path computes the runtime store path and returns a private
 * copy (kiv_get_cert_store_path).  Error: no_memory. */
[[nodiscard]] inline outcome<c_string> get_cert_store_path() {
    char *copy = nullptr;
    ::kiv_get_cert_store_path(&copy);
    if (copy == nullptr) return detail::failure<c_string>(make_error_code(CERT_ERR_NO_MEMORY));
    return {c_string(copy), {}};
}

/* get_ca_name_from_cert_info returns the DER-encoded name of the CA at
 * |position| of the CA list of |record| (kiv_get_ca_name_from_cert_info).
 * Errors: bad_index, bad_data, no_memory, ca_file_read, and ca_file_missing
 * for a CA file that does not exist (the library's 0x80DB0002, which
 * compares equal to std::errc::no_such_file_or_directory and is no
 * messaging failure). */
[[nodiscard]] inline outcome<buffer> get_ca_name_from_cert_info(const kiv_cert_info &record, int32_t position) {
    uint8_t *name = nullptr;
    uint32_t size = 0;
    const uint32_t rc = ::kiv_get_ca_name_from_cert_info(&record, position, &name, &size);
    buffer owned(name, size);
    if (rc == static_cast<uint32_t>(errc::ca_file_missing)) return detail::failure<buffer>(errc::ca_file_missing);
    if (rc != 0) return detail::failure<buffer>(make_error_code(rc));
    return {std::move(owned), {}};
}

}  // namespace ostrel

#endif /* OSTREL_HPP */
