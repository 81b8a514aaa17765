// Tests of the header readers: WAVE and AIFF layouts, FLAC STREAMINFO and the containers made for
// PCM, from bytes made here, good and bad.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "libbass/decoders/aiff_header.h"
#include "libbass/decoders/flac_header.h"
#include "libbass/decoders/pcm_container.h"
#include "libbass/decoders/wav_header.h"
#include "tests/libbass/byte_file.h"

namespace {

// Little-endian: 0x1234 goes out as 0x34 then 0x12.
void Put16(Bytes &bytes, uint32_t value)
{
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(Bytes &bytes, uint32_t value)
{
    // The low half first keeps the four bytes little-endian.
    Put16(bytes, value & 0xFFFF);
    Put16(bytes, value >> 16);
}

void PutId(Bytes &bytes, const char *id)
{
    // Exactly four characters, with no terminating zero.
    for (int i = 0; i < 4; i++)
        bytes.push_back(static_cast<uint8_t>(id[i]));
}

// The size written is `claimed_size`, not the body's, so tests can make a chunk claim more or less
// than it holds.
void PutChunk(Bytes &bytes, const char *id, const Bytes &body, uint32_t claimed_size)
{
    PutId(bytes, id);
    Put32(bytes, claimed_size);
    bytes.insert(bytes.end(), body.begin(), body.end());
    // RIFF pads an odd body to an even length; the pad byte is not counted in the size.
    if (body.size() % 2 != 0)
        bytes.push_back(0);
}

// A 16-byte fmt body: tag, channels, rate, byte rate, block align and bits per sample.
Bytes Format(uint16_t tag, int channels, uint32_t rate, int bits, int block_align = 0)
{
    Bytes body;
    Put16(body, tag);
    Put16(body, channels);
    Put32(body, rate);
    // The block align defaults to a whole frame: 2 channels of 16 bits give 4, and the byte rate
    // 44100 * 4 = 176400; ADPCM and mismatched cases pass their own.
    int align = block_align != 0 ? block_align : channels * bits / 8;
    Put32(body, rate * align);
    Put16(body, align);
    Put16(body, bits);
    return body;
}

// WAVE_FORMAT_EXTENSIBLE naming `sub_tag` (1 PCM, 3 float) in its sub-format GUID, whose last
// byte is `last` (0x71 in the GUIDs of the plain tags).
Bytes ExtensibleFormat(uint16_t sub_tag, int channels, uint32_t rate, int bits,
                       uint8_t last = 0x71)
{
    // With this extension the body is 16 + 2 + 22 = 40 bytes, so the data's samples start at 12 +
    // 48 + 8 = 68, the offset the extensible cases expect.
    Bytes body = Format(0xFFFE, channels, rate, bits);
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, last};
    // 22 is the bytes that follow: 2 valid bits, 4 mask and the 16-byte GUID.
    Put16(body, 22);    // cbSize
    Put16(body, bits);  // valid bits
    Put32(body, 3);     // channel mask
    Put16(body, sub_tag);
    // The GUID is the 2-byte `sub_tag` followed by these 14 bytes.
    body.insert(body.end(), tail, tail + 14);
    return body;
}

Bytes Riff(const std::vector<Bytes> &chunks, const char *form = "WAVE")
{
    Bytes bytes;
    PutId(bytes, "RIFF");
    // The total is left as 0.
    Put32(bytes, 0);  // the total, which readers do not need
    PutId(bytes, form);
    for (const Bytes &chunk : chunks)
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return bytes;
}

Bytes Chunk(const char *id, const Bytes &body, int64_t claimed = -1)
{
    Bytes bytes;
    PutChunk(bytes, id, body,
             claimed < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(claimed));
    return bytes;
}

// The expected fields after `readable` are only checked when the case is readable.
struct LayoutCase {
    const char *name;
    Bytes file;
    bool readable;
    PcmFormat format = {};
    SampleEncoding encoding = SampleEncoding::S16;
    uint64_t data_offset = 0;
    int64_t frames = 0;
};

// Takes a function that reads at an offset, its context, the file's size and the layout to fill.
typedef bool (*LayoutReader)(ReadAtFunction, void *, uint64_t, PcmLayout *);

void ExpectLayouts(const std::vector<LayoutCase> &cases, LayoutReader read_layout)
{
    for (const LayoutCase &c : cases) {
        PcmLayout layout = {};
        // A copy, because ReadFromBytes gets it through a non-const void pointer.
        Bytes file = c.file;
        bool readable = read_layout(ReadFromBytes, &file, file.size(), &layout);
        EXPECT_EQ(readable, c.readable) << c.name;
        // A reading that differs from the expected one was already reported above, so the field
        // checks are skipped.
        if (!readable || !c.readable)
            continue;
        EXPECT_EQ(layout.format.rate, c.format.rate) << c.name;
        EXPECT_EQ(layout.format.channels, c.format.channels) << c.name;
        EXPECT_EQ(layout.encoding, c.encoding) << c.name;
        // Whole frames only: e.g. 2 channels of S24 take 6 bytes.
        EXPECT_EQ(layout.frame_bytes, c.format.channels * BytesPerSample(c.encoding)) << c.name;
        EXPECT_EQ(layout.data_offset, c.data_offset) << c.name;
        EXPECT_EQ(layout.frames, c.frames) << c.name;
    }
}

TEST(PcmLayoutTest, ReadsWhatItDecodesAndLeavesTheRest)
{
    const Bytes pcm16 = Format(1, 2, 44100, 16);
    // 400 bytes give 100 stereo 16-bit frames, 400 mono 8-bit, 66 stereo 24-bit (4 bytes left
    // over), 50 stereo 32-bit, 100 mono float and 50 mono double.
    const Bytes samples(400, 0x11);
    Bytes junk_chunks;
    // 300 two-byte chunks of 10 bytes each, for the case that puts too many chunks before the
    // data.
    for (int i = 0; i < 300; i++)
        PutChunk(junk_chunks, "junk", Bytes(2, 0), 2);
    const std::vector<LayoutCase> cases = {
        {"16-bit stereo", Riff({Chunk("fmt ", pcm16), Chunk("data", samples)}), true,
         {44100, 2}, SampleEncoding::S16, 44, 100},
        {"8-bit mono", Riff({Chunk("fmt ", Format(1, 1, 22050, 8)), Chunk("data", samples)}),
         true, {22050, 1}, SampleEncoding::U8, 44, 400},
        {"24-bit stereo, a partial last frame dropped",
         Riff({Chunk("fmt ", Format(1, 2, 48000, 24)), Chunk("data", samples)}), true,
         {48000, 2}, SampleEncoding::S24, 44, 66},
        {"32-bit integer", Riff({Chunk("fmt ", Format(1, 2, 96000, 32)), Chunk("data", samples)}),
         true, {96000, 2}, SampleEncoding::S32, 44, 50},
        {"float", Riff({Chunk("fmt ", Format(3, 1, 44100, 32)), Chunk("data", samples)}), true,
         {44100, 1}, SampleEncoding::F32, 44, 100},
        {"double", Riff({Chunk("fmt ", Format(3, 1, 48000, 64)), Chunk("data", samples)}), true,
         {48000, 1}, SampleEncoding::F64, 44, 50},
        {"extensible PCM", Riff({Chunk("fmt ", ExtensibleFormat(1, 2, 44100, 16)),
                                 Chunk("data", samples)}),
         true, {44100, 2}, SampleEncoding::S16, 68, 100},
        {"extensible float", Riff({Chunk("fmt ", ExtensibleFormat(3, 2, 44100, 32)),
                                   Chunk("data", samples)}),
         true, {44100, 2}, SampleEncoding::F32, 68, 50},
        {"odd chunk padded to even before the data",
         Riff({Chunk("fmt ", pcm16), Chunk("LIST", Bytes(5, 'x')), Chunk("data", samples)}), true,
         {44100, 2}, SampleEncoding::S16, 58, 100},
        {"data claiming more than the file holds",
         Riff({Chunk("fmt ", pcm16), Chunk("data", samples, 1 << 30)}), true, {44100, 2},
         SampleEncoding::S16, 44, 100},
        {"data size unknown (all ones): the rest of the file",
         Riff({Chunk("fmt ", pcm16), Chunk("data", samples, 0xFFFFFFFF)}), true, {44100, 2},
         SampleEncoding::S16, 44, 100},
        {"no frames", Riff({Chunk("fmt ", pcm16), Chunk("data", Bytes())}), true, {44100, 2},
         SampleEncoding::S16, 44, 0},
        {"data before the format", Riff({Chunk("data", samples), Chunk("fmt ", pcm16)}), false},
        {"two format chunks",
         Riff({Chunk("fmt ", pcm16), Chunk("fmt ", pcm16), Chunk("data", samples)}), false},
        {"ADPCM, left to the system",
         Riff({Chunk("fmt ", Format(2, 2, 44100, 4, 2048)), Chunk("data", samples)}), false},
        {"block size that is not channels times bytes",
         Riff({Chunk("fmt ", Format(1, 2, 44100, 16, 6)), Chunk("data", samples)}), false},
        {"no channels", Riff({Chunk("fmt ", Format(1, 0, 44100, 16)), Chunk("data", samples)}),
         false},
        {"rate 0", Riff({Chunk("fmt ", Format(1, 2, 0, 16)), Chunk("data", samples)}), false},
        {"12-bit", Riff({Chunk("fmt ", Format(1, 1, 8000, 12, 2)), Chunk("data", samples)}),
         false},
        {"format chunk shorter than its fields", Riff({Chunk("fmt ", Bytes(14, 1))}), false},
        {"extensible with another sub-format",
         Riff({Chunk("fmt ", ExtensibleFormat(1, 2, 44100, 16, 0x71 ^ 0xFF)),
               Chunk("data", samples)}),
         false},
        {"cut inside the format chunk", [&] {
             // The fmt body runs from byte 20 to 36, so 30 bytes end inside it.
             Bytes file = Riff({Chunk("fmt ", pcm16)});
             file.resize(30);
             return file;
         }(), false},
        {"no data chunk", Riff({Chunk("fmt ", pcm16)}), false},
        {"too many chunks before the data",
         Riff({Chunk("fmt ", pcm16), junk_chunks, Chunk("data", samples)}), false},
        {"big-endian RIFX", [&] {
             Bytes file = Riff({Chunk("fmt ", pcm16), Chunk("data", samples)});
             // Only the first four bytes change; the fields stay little-endian.
             memcpy(file.data(), "RIFX", 4);
             return file;
         }(), false},
        {"AIFF", Riff({Chunk("COMM", Bytes(18, 0))}, "AIFF"), false},
        {"empty file", Bytes(), false},
    };
    ExpectLayouts(cases, ReadWavLayout);
}

void PutBig16(Bytes &bytes, uint32_t value)
{
    // Big-endian: the high byte first, as AIFF stores numbers.
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
}

void PutBig32(Bytes &bytes, uint32_t value)
{
    PutBig16(bytes, value >> 16);
    PutBig16(bytes, value & 0xFFFF);
}

// `rate` as the 80-bit IEEE extended number COMM holds: sign and exponent, then a 64-bit
// mantissa whose top bit is the integer one.
Bytes Extended(double rate)
{
    Bytes bytes;
    int exponent = 0;
    // `fabs(rate)` = fraction * 2^exponent; for 44100 the exponent is 16.
    double fraction = frexp(fabs(rate), &exponent);  // in [0.5, 1)
    // Scaling by 2^64 puts the fraction's leading one in bit 63, the explicit integer bit: 44100
    // becomes 0xAC44000000000000.
    auto mantissa = static_cast<uint64_t>(ldexp(fraction, 64));
    // The biased exponent is 16383 + exponent - 1 because the integer bit stands for 2^0, so 44100
    // gets 16398 = 0x400E; a zero rate writes zero everywhere, and a negative rate sets the sign
    // bit.
    PutBig16(bytes, rate == 0 ? 0 : (rate < 0 ? 0x8000u : 0u) | (16383 + exponent - 1));
    PutBig32(bytes, static_cast<uint32_t>(mantissa >> 32));
    PutBig32(bytes, static_cast<uint32_t>(mantissa));
    return bytes;
}

// COMM of plain AIFF; with a `type`, of AIFF-C, followed by the type's name as a Pascal string.
Bytes Comm(int channels, uint32_t frames, int bits, const Bytes &rate, const char *type = nullptr)
{
    Bytes body;
    // Channels 2 bytes, frames 4, bits 2 and the 10-byte rate: 18 bytes for plain AIFF.
    PutBig16(body, channels);
    PutBig32(body, frames);
    PutBig16(body, bits);
    body.insert(body.end(), rate.begin(), rate.end());
    if (type != nullptr) {
        PutId(body, type);
        // The length byte 3 and three letters make 4 bytes, so the AIFF-C body is 18 + 4 + 4 = 26
        // and needs no pad.
        for (uint8_t byte : {uint8_t{3}, uint8_t{'a'}, uint8_t{'b'}, uint8_t{'c'}})  // Pascal
            body.push_back(byte);
    }
    return body;
}

Bytes Comm(int channels, uint32_t frames, int bits, double rate, const char *type = nullptr)
{
    // Takes the rate as a number and encodes it with Extended.
    return Comm(channels, frames, bits, Extended(rate), type);
}

// SSND: the offset of the first sample past its header, the block size, then the bytes.
Bytes Ssnd(uint32_t offset, const Bytes &samples)
{
    Bytes body;
    // The offset counts bytes skipped after this 8-byte header before the first sample.
    PutBig32(body, offset);
    // The block size, left at 0.
    PutBig32(body, 0);
    body.insert(body.end(), samples.begin(), samples.end());
    return body;
}

Bytes BigChunk(const char *id, const Bytes &body, int64_t claimed = -1)
{
    Bytes bytes;
    PutId(bytes, id);
    // As Chunk, but with the size big-endian.
    PutBig32(bytes, claimed < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(claimed));
    bytes.insert(bytes.end(), body.begin(), body.end());
    // IFF pads an odd body to even too, outside the size.
    if (body.size() % 2 != 0)
        bytes.push_back(0);
    return bytes;
}

Bytes Form(const std::vector<Bytes> &chunks, const char *form = "AIFF")
{
    Bytes bytes;
    PutId(bytes, "FORM");
    // The total is left as 0.
    PutBig32(bytes, 0);  // the total, which readers do not need
    PutId(bytes, form);
    for (const Bytes &chunk : chunks)
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return bytes;
}

TEST(PcmLayoutTest, ReadsAiffAndTheUncompressedAiffC)
{
    const Bytes samples(400, 0x11);
    const Bytes sound = BigChunk("SSND", Ssnd(0, samples));
    // FORM header 12, COMM 8 + 18 (AIFF-C: + 4 + 4 for the type and its name), SSND 8 + 8.
    const uint64_t AFTER_COMM = 54, AFTER_COMPRESSED_COMM = 62;
    // AIFF-C files that claim 1000 frames, so the count comes from what SSND holds: e.g. 400 bytes
    // of stereo 24-bit give 66.
    auto aifc = [&](const char *type, int bits) {
        return Form({BigChunk("COMM", Comm(2, 1000, bits, 44100, type)), sound}, "AIFC");
    };
    // 12 + 26 + 16 is 54 for plain COMM, and 12 + 34 + 16 is 62 for AIFF-C's; SSND first puts the
    // samples at 12 + 8 + 8 = 28; an offset of 4 leaves 396 bytes, 99 stereo 16-bit frames; an odd
    // NAME chunk adds 8 + 5 + 1 pad = 14; the old Macintosh rate rounds to 22255; a plain AIFF
    // form ignores COMM's type, keeping big-endian 16-bit at offset 62.
    const std::vector<LayoutCase> cases = {
        {"16-bit stereo", Form({BigChunk("COMM", Comm(2, 100, 16, 44100)), sound}), true,
         {44100, 2}, SampleEncoding::S16_BE, AFTER_COMM, 100},
        {"8-bit mono, signed", Form({BigChunk("COMM", Comm(1, 400, 8, 22050)), sound}), true,
         {22050, 1}, SampleEncoding::S8, AFTER_COMM, 400},
        {"12-bit, left-justified in two bytes",
         Form({BigChunk("COMM", Comm(1, 200, 12, 8000)), sound}), true, {8000, 1},
         SampleEncoding::S16_BE, AFTER_COMM, 200},
        {"24-bit, claiming more than is there",
         Form({BigChunk("COMM", Comm(2, 1000, 24, 48000)), sound}), true, {48000, 2},
         SampleEncoding::S24_BE, AFTER_COMM, 66},
        {"32-bit, claiming fewer than are there",
         Form({BigChunk("COMM", Comm(2, 10, 32, 96000)), sound}), true, {96000, 2},
         SampleEncoding::S32_BE, AFTER_COMM, 10},
        {"sound before COMM", Form({sound, BigChunk("COMM", Comm(2, 100, 16, 44100))}), true,
         {44100, 2}, SampleEncoding::S16_BE, 28, 100},
        {"sound behind its declared offset",
         Form({BigChunk("COMM", Comm(2, 1000, 16, 44100)), BigChunk("SSND", Ssnd(4, samples))}),
         true, {44100, 2}, SampleEncoding::S16_BE, AFTER_COMM + 4, 99},
        {"sound chunk claiming more than the file holds",
         Form({BigChunk("COMM", Comm(2, 1000, 16, 44100)),
               BigChunk("SSND", Ssnd(0, samples), 1 << 30)}),
         true, {44100, 2}, SampleEncoding::S16_BE, AFTER_COMM, 100},
        {"odd chunk padded to even before the sound",
         Form({BigChunk("COMM", Comm(2, 100, 16, 44100)), BigChunk("NAME", Bytes(5, 'x')),
               sound}),
         true, {44100, 2}, SampleEncoding::S16_BE, AFTER_COMM + 14, 100},
        {"no frames", Form({BigChunk("COMM", Comm(2, 0, 16, 44100)), sound}), true, {44100, 2},
         SampleEncoding::S16_BE, AFTER_COMM, 0},
        {"rate of an old Macintosh, 22254.545 Hz",
         Form({BigChunk("COMM", Comm(1, 100, 8, 22254.545454)), sound}), true, {22255, 1},
         SampleEncoding::S8, AFTER_COMM, 100},
        {"AIFF-C NONE", aifc("NONE", 16), true, {44100, 2}, SampleEncoding::S16_BE,
         AFTER_COMPRESSED_COMM, 100},
        {"AIFF-C twos", aifc("twos", 24), true, {44100, 2}, SampleEncoding::S24_BE,
         AFTER_COMPRESSED_COMM, 66},
        {"AIFF-C sowt, little-endian", aifc("sowt", 16), true, {44100, 2}, SampleEncoding::S16,
         AFTER_COMPRESSED_COMM, 100},
        {"AIFF-C fl32", aifc("fl32", 32), true, {44100, 2}, SampleEncoding::F32_BE,
         AFTER_COMPRESSED_COMM, 50},
        {"AIFF-C FL64", aifc("FL64", 64), true, {44100, 2}, SampleEncoding::F64_BE,
         AFTER_COMPRESSED_COMM, 25},
        {"AIFF-C raw, offset binary", aifc("raw ", 8), true, {44100, 2}, SampleEncoding::U8,
         AFTER_COMPRESSED_COMM, 200},
        {"AIFF-C in32", aifc("in32", 32), true, {44100, 2}, SampleEncoding::S32_BE,
         AFTER_COMPRESSED_COMM, 50},
        {"AIFF-C µ-law, left to the system", aifc("ulaw", 16), false},
        {"AIFF-C IMA ADPCM, left to the system", aifc("ima4", 16), false},
        {"AIFF-C's longer COMM in a plain AIFF form",
         Form({BigChunk("COMM", Comm(2, 100, 16, 44100, "sowt")), sound}), true, {44100, 2},
         SampleEncoding::S16_BE, AFTER_COMPRESSED_COMM, 100},
        {"AIFF-C's COMM too short for its type",
         Form({BigChunk("COMM", Comm(2, 100, 16, 44100)), sound}, "AIFC"), false},
        {"rate 0", Form({BigChunk("COMM", Comm(2, 100, 16, 0.0)), sound}), false},
        {"rate below 1 Hz", Form({BigChunk("COMM", Comm(2, 100, 16, 0.25)), sound}), false},
        {"negative rate", Form({BigChunk("COMM", Comm(2, 100, 16, -44100.0)), sound}), false},
        {"rate of a gigahertz", Form({BigChunk("COMM", Comm(2, 100, 16, 1e9)), sound}), false},
        {"rate not finite",
         Form({BigChunk("COMM", Comm(2, 100, 16, Bytes{0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0})),
               sound}),
         false},
        {"no channels", Form({BigChunk("COMM", Comm(0, 100, 16, 44100)), sound}), false},
        {"33 bits", Form({BigChunk("COMM", Comm(1, 100, 33, 44100)), sound}), false},
        {"no sound chunk", Form({BigChunk("COMM", Comm(2, 100, 16, 44100))}), false},
        {"no COMM", Form({sound}), false},
        {"two COMM chunks",
         Form({BigChunk("COMM", Comm(2, 100, 16, 44100)),
               BigChunk("COMM", Comm(2, 100, 16, 44100)), sound}),
         false},
        {"sound offset past the chunk",
         Form({BigChunk("COMM", Comm(2, 100, 16, 44100)), BigChunk("SSND", Ssnd(1000, samples))}),
         false},
        {"sound offset past the end of a chunk claiming more than the file",
         Form({BigChunk("COMM", Comm(2, 100, 16, 44100)),
               BigChunk("SSND", Ssnd(1000, samples), 1 << 30)}),
         false},
        {"cut inside COMM", [&] {
             // COMM's body runs from byte 20 to 38, so 30 bytes end inside it.
             Bytes file = Form({BigChunk("COMM", Comm(2, 100, 16, 44100)), sound});
             file.resize(30);
             return file;
         }(), false},
        {"a RIFF WAVE file", Riff({Chunk("fmt ", Format(1, 2, 44100, 16)), Chunk("data", samples)}),
         false},
        {"FORM of another kind", Form({BigChunk("COMM", Comm(2, 100, 16, 44100)), sound}, "8SVX"),
         false},
        {"empty file", Bytes(), false},
    };
    ExpectLayouts(cases, ReadAiffLayout);
}

Bytes Flac(uint32_t rate, int channels, int bits, uint64_t frames, uint8_t first_block_type = 0)
{
    // The marker, then a metadata block header: type byte (top bit marks the last block, 0 is
    // STREAMINFO) and a 24-bit length of 34.
    Bytes bytes = {'f', 'L', 'a', 'C', first_block_type, 0, 0, 34};
    Bytes info(34, 0);
    // 20 bits of rate, 3 of channels minus one, 5 of bits minus one and 36 of total samples fill
    // one 64-bit word.
    uint64_t packed = static_cast<uint64_t>(rate) << 44 |
                      static_cast<uint64_t>(channels - 1) << 41 |
                      static_cast<uint64_t>(bits - 1) << 36 | frames;
    // Written big-endian at bytes 10 to 17 of STREAMINFO, after the block and frame sizes, which
    // stay zero.
    for (int i = 0; i < 8; i++)
        info[10 + i] = static_cast<uint8_t>(packed >> (56 - 8 * i));
    bytes.insert(bytes.end(), info.begin(), info.end());
    return bytes;
}

Bytes Id3(size_t size, bool footer)
{
    // An ID3v2.4 header: version 4, revision 0, and flag 0x10 when a footer follows.
    Bytes tag = {'I', 'D', '3', 4, 0, static_cast<uint8_t>(footer ? 0x10 : 0)};
    // The size as four 7-bit bytes, high first: 200 gives 0, 0, 1, 0x48.
    for (int shift = 21; shift >= 0; shift -= 7)
        tag.push_back(static_cast<uint8_t>((size >> shift) & 0x7F));
    // 10 header bytes, `size` of zeroed tag and, with a footer, 10 more.
    tag.resize(10 + size + (footer ? 10 : 0), 0);
    return tag;
}

Bytes Join(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FlacStreamInfoTest, FindsTheCountOrSaysThereIsNone)
{
    // The most a 36-bit count can hold.
    const uint64_t LONGEST = (1ULL << 36) - 1;
    struct Case {
        const char *name;
        Bytes head;
        bool found;
        PcmFormat format = {};
        int64_t frames = 0;
    } cases[] = {
        {"CD stereo", Flac(44100, 2, 16, 54441), true, {44100, 2}, 54441},
        {"mono 8 kHz 24-bit", Flac(8000, 1, 24, 1), true, {8000, 1}, 1},
        {"the largest count a header holds", Flac(192000, 8, 24, LONGEST), true, {192000, 8},
         static_cast<int64_t>(LONGEST)},
        {"count not known to the encoder", Flac(48000, 2, 16, 0), true, {48000, 2}, 0},
        {"after an ID3v2 tag", Join(Id3(200, false), Flac(44100, 2, 16, 1000)), true,
         {44100, 2}, 1000},
        {"after an ID3v2 tag with a footer", Join(Id3(37, true), Flac(22050, 1, 16, 77)), true,
         {22050, 1}, 77},
        {"rate 0", Flac(0, 2, 16, 1000), false},
        {"first block not STREAMINFO", Flac(44100, 2, 16, 1000, 4), false},
        {"marked last, still STREAMINFO", Flac(44100, 2, 16, 1000, 0x80), true, {44100, 2},
         1000},
        {"cut inside STREAMINFO", [] {
             // STREAMINFO runs from byte 8 to 42, so 30 bytes end inside it.
             Bytes head = Flac(44100, 2, 16, 1000);
             head.resize(30);
             return head;
         }(), false},
        {"ID3v2 tag longer than the bytes read", Join(Id3(5000, false), Flac(44100, 2, 16, 9)),
         false},
        {"not FLAC", Bytes(64, 'x'), false},
        {"nothing", Bytes(), false},
    };
    for (const Case &c : cases) {
        FlacStreamInfo info = {};
        // No more than FLAC_HEAD_BYTES are offered, so a 5000-byte ID3 tag puts STREAMINFO out of
        // reach and nothing is found.
        size_t bytes = c.head.size() < FLAC_HEAD_BYTES ? c.head.size() : FLAC_HEAD_BYTES;
        bool found = ReadFlacStreamInfo(c.head.data(), bytes, &info);
        EXPECT_EQ(found, c.found) << c.name;
        if (!found || !c.found)
            continue;
        EXPECT_EQ(info.format.rate, c.format.rate) << c.name;
        EXPECT_EQ(info.format.channels, c.format.channels) << c.name;
        EXPECT_EQ(info.frames, c.frames) << c.name;
    }
}

// The bytes of a literal, zeros inside included, its own terminating zero not.
template <size_t N> Bytes Text(const char (&text)[N])
{
    // `N - 1` drops only the terminator, so "RIFF\x24\0\0\0WAVEfmt " gives 16 bytes; splitting
    // "\x2e" from "AIFF" stops the hex escape from taking the letters that follow.
    return Bytes(text, text + N - 1);
}

// What Media Foundation is offered on Windows: sound-file containers only, all else FFmpeg's.
TEST(PcmContainerTest, KnowsTheContainersMadeForPcm)
{
    // The 16 bytes a Wave64 file begins with, and below the same with only the last byte changed.
    const Bytes wave64 = {'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11,
                          0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};
    const Bytes wave64_wrong_tail = {'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11,
                                     0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x01};
    struct Case {
        const char *name;
        Bytes head;
        bool pcm_container;
    } cases[] = {
        {"WAVE", Text("RIFF\x24\0\0\0WAVEfmt "), true},
        {"big-endian WAVE", Text("RIFX\0\0\0\x24WAVEfmt "), true},
        {"RF64", Text("RF64\xff\xff\xff\xffWAVEds64"), true},
        {"Wave64", Join(wave64, Bytes(24, 0)), true},
        {"AU", Text(".snd\0\0\0\x18\0\0\0\0\0\0\0\x01"), true},
        {"AIFF", Text("FORM\0\0\0\x2e" "AIFFCOMM"), true},
        {"AIFF-C", Text("FORM\0\0\0\x2e" "AIFCFVER"), true},
        {"RIFF of another kind (AVI)", Text("RIFF\x24\0\0\0AVI LIST"), false},
        {"IFF of another kind", Text("FORM\0\0\0\x2e" "8SVXVHDR"), false},
        {"Wave64's GUID with another tail", Join(wave64_wrong_tail, Bytes(24, 0)), false},
        {"MP4", Text("\0\0\0\x20" "ftypM4A \0\0\0\0"), false},
        {"CAF", Text("caff\0\x01\0\0desc\0\0\0\0"), false},
        {"Matroska", Bytes{0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x86, 0x81, 1, 0, 0, 0, 0, 0, 0, 0},
         false},
        {"WAVE cut before its kind", Text("RIFF\x24\0\0\0WA"), false},
        {"nothing", Bytes(), false},
    };
    for (const Case &c : cases) {
        Bytes file = c.head;
        // The check is given no size; it reads the head it needs through ReadFromBytes, and the
        // cut and empty heads must come out false.
        EXPECT_EQ(IsPcmContainer(ReadFromBytes, &file), c.pcm_container) << c.name;
    }
}

}  // namespace
