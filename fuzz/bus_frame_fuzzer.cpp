// The bus frame reader on arbitrary datagrams.  A frame it takes must write
// back to exactly the bytes it came from, and its payload must lie inside
// them.
#include <cstring>
#include <vector>

#include "bus_frame.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mts_bus::Frame f;
    if (!mts_bus::parse_frame(data, size, &f)) return 0;
    FUZZ_CHECK(size >= mts_bus::kHeaderSize && size <= mts_bus::kMaxFrame);
    FUZZ_CHECK(f.payload == data + mts_bus::kHeaderSize);
    FUZZ_CHECK(f.h.payload_len == size - mts_bus::kHeaderSize);
    std::vector<uint8_t> again(mts_bus::kHeaderSize);
    mts_bus::write_header(f.h, again.data());
    again.insert(again.end(), f.payload, f.payload + f.h.payload_len);
    FUZZ_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0);
    return 0;
}
