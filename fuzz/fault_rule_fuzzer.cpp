// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's fault grammar on arbitrary text.  A fault it reads must
// write out (fault_text) to a text that reads back to the same fault.
#include <string>
#include <string_view>

#include "faults.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string why;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto f = ostrel::simd::parse_fault(text, &why);
    if (!f) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    const std::string once = ostrel::simd::fault_text(*f);
    const auto again = ostrel::simd::parse_fault(once, &why);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(ostrel::simd::fault_text(*again) == once);
    return 0;
}
