// LastGranulePosition: a backward search of the file's end for its last whole Ogg page.
#include "libbass/decoders/ogg_stream.h"
#include "libbass/core/heap.h"

namespace {

constexpr size_t PAGE_HEADER_BYTES = 27;
constexpr size_t GRANULE_AT = 6;
constexpr size_t SERIAL_AT = 14;
constexpr size_t SEGMENTS_AT = 26;
// A page is at most 27 + 255 + 255 * 255 bytes: a stretch of twice that holds a whole one.
constexpr size_t END_STRETCH_BYTES = 2 * (PAGE_HEADER_BYTES + 255 + 255 * 255);
constexpr int64_t NO_PACKET_ENDS = -1;  // the granule of a page on which no packet ends

uint64_t LittleEndian(const uint8_t *bytes, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; i--)
        value = value << 8 | bytes[i];
    return value;
}

// The length of the page at `page` if it lies whole within `bytes`, else 0.
size_t WholePageBytes(const uint8_t *page, size_t bytes)
{
    if (bytes < PAGE_HEADER_BYTES || page[0] != 'O' || page[1] != 'g' || page[2] != 'g' ||
        page[3] != 'S' || page[4] != 0 || bytes < PAGE_HEADER_BYTES + page[SEGMENTS_AT])
        return 0;
    size_t length = PAGE_HEADER_BYTES + page[SEGMENTS_AT];
    for (int segment = 0; segment < page[SEGMENTS_AT]; segment++)
        length += page[PAGE_HEADER_BYTES + segment];
    return length <= bytes ? length : 0;
}

int64_t LastGranuleIn(const uint8_t *stretch, size_t bytes, uint64_t serial)
{
    for (size_t at = bytes >= PAGE_HEADER_BYTES ? bytes - PAGE_HEADER_BYTES + 1 : 0; at-- > 0;) {
        const uint8_t *page = stretch + at;
        if (WholePageBytes(page, bytes - at) == 0 || LittleEndian(page + SERIAL_AT, 4) != serial)
            continue;
        auto granule = static_cast<int64_t>(LittleEndian(page + GRANULE_AT, 8));
        if (granule != NO_PACKET_ENDS)
            return granule;
    }
    return -1;
}

}  // namespace

int64_t LastGranulePosition(InputFile *input)
{
    uint8_t first[PAGE_HEADER_BYTES] = {};
    if (ReadInputFile(input, 0, first, sizeof first) != sizeof first)
        return -1;
    uint64_t size = InputFileSize(input);
    size_t bytes = size < END_STRETCH_BYTES ? static_cast<size_t>(size) : END_STRETCH_BYTES;
    auto *stretch = HeapArray<uint8_t>(bytes);
    int64_t granule = -1;
    if (stretch != nullptr && ReadInputFile(input, size - bytes, stretch, bytes) == bytes)
        granule = LastGranuleIn(stretch, bytes, LittleEndian(first + SERIAL_AT, 4));
    FreeMemory(stretch);
    return granule;
}
