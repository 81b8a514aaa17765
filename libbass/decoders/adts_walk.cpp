// CountAdtsSamples: frame header to frame header, over the file read a large chunk at a time.
#include "libbass/decoders/adts_walk.h"

#include <string.h>

#include "libbass/core/heap.h"

namespace {

constexpr size_t CHUNK_BYTES = 64 * 1024;
constexpr int HEADER_BYTES = 7;
constexpr int64_t SAMPLES_PER_BLOCK = 1024;
constexpr int RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                         22050, 16000, 12000, 11025, 8000,  7350};
constexpr size_t ID3V2_HEADER_BYTES = 10;
constexpr size_t ID3V1_BYTES = 128;

struct FrameHeader {
    int bytes;  // the whole frame's, header included
    int blocks;
    int rate;
};

// An ADTS header: 12 bits of sync, layer 0, a known rate, a frame longer than its header.
bool ReadFrameHeader(const uint8_t *bytes, FrameHeader *header)
{
    int rate_index = (bytes[2] >> 2) & 0xF;
    if (bytes[0] != 0xFF || (bytes[1] & 0xF6) != 0xF0 || rate_index >= 13)
        return false;
    header->bytes = (bytes[3] & 3) << 11 | bytes[4] << 3 | bytes[5] >> 5;
    header->blocks = (bytes[6] & 3) + 1;
    header->rate = RATES[rate_index];
    return header->bytes > HEADER_BYTES;
}

// The bytes of an ID3v2 tag at the file's start (its size is four 7-bit bytes), or 0.
uint64_t LeadingTagBytes(InputFile *input)
{
    uint8_t tag[ID3V2_HEADER_BYTES] = {};
    if (ReadInputFile(input, 0, tag, sizeof tag) != sizeof tag || memcmp(tag, "ID3", 3) != 0)
        return 0;
    uint64_t size = static_cast<uint64_t>(tag[6] & 0x7F) << 21 | (tag[7] & 0x7F) << 14 |
                    (tag[8] & 0x7F) << 7 | (tag[9] & 0x7F);
    bool footer = (tag[5] & 0x10) != 0;
    return ID3V2_HEADER_BYTES + size + (footer ? ID3V2_HEADER_BYTES : 0);
}

// Whether what follows the frames is a tag, as encoders append: ID3v1, APE, ID3v2.
bool IsTrailingTag(InputFile *input, uint64_t at, uint64_t size)
{
    char magic[8] = {};
    size_t got = ReadInputFile(input, at, magic, sizeof magic);
    return (got >= 3 && memcmp(magic, "TAG", 3) == 0 && size - at == ID3V1_BYTES) ||
           (got == 8 && memcmp(magic, "APETAGEX", 8) == 0) ||
           (got >= 3 && memcmp(magic, "ID3", 3) == 0);
}

}  // namespace

AdtsCount CountAdtsSamples(InputFile *input)
{
    uint64_t size = InputFileSize(input), at = LeadingTagBytes(input);
    auto *chunk = HeapArray<uint8_t>(CHUNK_BYTES);
    uint64_t chunk_at = 0;
    size_t chunk_bytes = 0;
    AdtsCount count = {chunk != nullptr ? 0 : -1, 0};
    while (chunk != nullptr && at + HEADER_BYTES <= size) {
        if (at < chunk_at || at + HEADER_BYTES > chunk_at + chunk_bytes) {
            chunk_at = at;
            chunk_bytes = ReadInputFile(input, at, chunk, CHUNK_BYTES);
            if (chunk_bytes < HEADER_BYTES) {
                count.samples = -1;
                break;
            }
        }
        FrameHeader header;
        if (!ReadFrameHeader(chunk + (at - chunk_at), &header) ||
            (count.rate != 0 && header.rate != count.rate)) {
            if (!IsTrailingTag(input, at, size))
                count.samples = -1;
            break;
        }
        if (at + static_cast<uint64_t>(header.bytes) > size)
            break;
        count.rate = header.rate;
        count.samples += SAMPLES_PER_BLOCK * header.blocks;
        at += static_cast<uint64_t>(header.bytes);
    }
    FreeMemory(chunk);
    return count;
}
