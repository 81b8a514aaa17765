// The frame walks: header to header, over the file read a large chunk at a time.
#include "libbass/decoders/frame_walk.h"

#include <string.h>

#include "libbass/core/heap.h"

namespace {

constexpr size_t CHUNK_BYTES = 64 * 1024;
constexpr size_t ID3V2_HEADER_BYTES = 10;
constexpr size_t ID3V1_BYTES = 128;

struct FrameHeader {
    int bytes;  // the whole frame's, header included
    int64_t samples;
    int rate;
};

typedef bool (*HeaderReader)(const uint8_t *bytes, FrameHeader *header);

// ADTS: 12 bits of sync, layer 0, a known rate, 1 to 4 raw data blocks of 1,024 samples.
constexpr int ADTS_HEADER_BYTES = 7;
constexpr int ADTS_RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};

bool ReadAdtsHeader(const uint8_t *bytes, FrameHeader *header)
{
    int rate_index = (bytes[2] >> 2) & 0xF;
    if (bytes[0] != 0xFF || (bytes[1] & 0xF6) != 0xF0 || rate_index >= 13)
        return false;
    header->bytes = (bytes[3] & 3) << 11 | bytes[4] << 3 | bytes[5] >> 5;
    header->samples = 1024 * ((bytes[6] & 3) + 1);
    header->rate = ADTS_RATES[rate_index];
    return header->bytes > ADTS_HEADER_BYTES;
}

// AC-3 (bit stream ids up to 8): 1,536 samples a frame, its size by rate and size code, in
// 16-bit words: at 48 kHz twice the bit rate in kbit/s, at 32 kHz three times, at 44.1 kHz
// 1,536 / 44,100 s of it, rounded down, a word more for an odd code.
constexpr int AC3_HEADER_BYTES = 6;
constexpr int AC3_RATES[] = {48000, 44100, 32000};
constexpr int AC3_KBITS[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                             192, 224, 256, 320, 384, 448, 512, 576, 640};
// E-AC-3 (ids 11 to 16): its own size; 1, 2, 3 or 6 blocks of 256 samples; half rates too.
constexpr int EAC3_HALF_RATES[] = {24000, 22050, 16000};
constexpr int EAC3_BLOCKS[] = {1, 2, 3, 6};

int Ac3FrameWords(int rate_code, int size_code)
{
    int kbits = AC3_KBITS[size_code / 2];
    if (rate_code == 0)
        return 2 * kbits;
    if (rate_code == 2)
        return 3 * kbits;
    return kbits * 1536 * 1000 / (44100 * 16) + (size_code & 1);
}

bool ReadAc3Header(const uint8_t *bytes, FrameHeader *header)
{
    int stream_id = bytes[5] >> 3;
    int rate_code = bytes[4] >> 6;
    if (bytes[0] != 0x0B || bytes[1] != 0x77)
        return false;
    if (stream_id <= 8) {
        int size_code = bytes[4] & 0x3F;
        if (rate_code == 3 || size_code >= 38)
            return false;
        *header = FrameHeader{2 * Ac3FrameWords(rate_code, size_code), 1536, AC3_RATES[rate_code]};
        return true;
    }
    // Only one independent stream is counted: dependent substreams share its frames' time.
    int stream_type = bytes[2] >> 6, substream = (bytes[2] >> 3) & 7;
    if (stream_id < 11 || stream_id > 16 || stream_type != 0 || substream != 0)
        return false;
    int half_rate_code = (bytes[4] >> 4) & 3;
    if (rate_code == 3 && half_rate_code == 3)
        return false;
    int blocks = rate_code == 3 ? 6 : EAC3_BLOCKS[(bytes[4] >> 4) & 3];
    *header = FrameHeader{2 * (((bytes[2] & 7) << 8 | bytes[3]) + 1), 256 * blocks,
                          rate_code == 3 ? EAC3_HALF_RATES[half_rate_code] : AC3_RATES[rate_code]};
    return true;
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

// How FFmpeg's decoding of a raw stream meets its end: whether a last frame cut short still
// decodes (AC-3's, its damage concealed; not AAC's), and whether a tag after the frames costs the
// last one (FFmpeg's AC-3 demuxer hands the tag on joined to it, and the frame fails).
struct EndRules {
    bool cut_frame_decodes;
    bool tag_costs_last_frame;
};

FrameCount WalkFrames(InputFile *input, size_t header_bytes, HeaderReader read_header,
                      EndRules rules)
{
    uint64_t size = InputFileSize(input), at = LeadingTagBytes(input);
    auto *chunk = HeapArray<uint8_t>(CHUNK_BYTES);
    uint64_t chunk_at = 0;
    size_t chunk_bytes = 0;
    FrameCount count = {chunk != nullptr ? 0 : -1, 0};
    int64_t last_samples = 0;
    while (chunk != nullptr && at + header_bytes <= size) {
        if (at < chunk_at || at + header_bytes > chunk_at + chunk_bytes) {
            chunk_at = at;
            chunk_bytes = ReadInputFile(input, at, chunk, CHUNK_BYTES);
            if (chunk_bytes < header_bytes) {
                count.samples = -1;
                break;
            }
        }
        FrameHeader header;
        if (!read_header(chunk + (at - chunk_at), &header) ||
            (count.rate != 0 && header.rate != count.rate)) {
            if (!IsTrailingTag(input, at, size))
                count.samples = -1;
            else if (rules.tag_costs_last_frame)
                count.samples -= last_samples;
            break;
        }
        count.rate = header.rate;
        if (at + static_cast<uint64_t>(header.bytes) > size) {
            count.samples += rules.cut_frame_decodes ? header.samples : 0;
            break;
        }
        count.samples += header.samples;
        last_samples = header.samples;
        at += static_cast<uint64_t>(header.bytes);
    }
    FreeMemory(chunk);
    return count;
}

}  // namespace

FrameCount CountAdtsSamples(InputFile *input)
{
    return WalkFrames(input, ADTS_HEADER_BYTES, ReadAdtsHeader, EndRules{false, false});
}

FrameCount CountAc3Samples(InputFile *input)
{
    return WalkFrames(input, AC3_HEADER_BYTES, ReadAc3Header, EndRules{true, true});
}
