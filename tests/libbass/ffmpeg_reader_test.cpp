// FFmpeg reader tests: files of each container and codec, made by FFmpeg's own encoders from a
// tone: the length told at open is what decodes, to the frame; lossless codecs give the tone's
// samples; and what our own readers own never reaches FFmpeg.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libbass/decoders/ffmpeg_file.h"
#include "libbass/decoders/frame_walk.h"
#include "tests/libbass/sound_files.h"

namespace {

enum Expect {
    SOURCE,   // as long as the tone, every sample the tone's (lossless, exact container)
    LENGTH,   // as long as the tone, to the container's time scale (FFmpeg's MP4 edit lists
              // say it in ms), which caps a lossy codec's padding
    DECODED,  // as long as what decodes: the codec's own framing decides
    REFUSED,  // not FFmpeg's to play
};

struct Encoding {
    const char *name;
    const char *file;     // the made file's name, its ending picking FFmpeg's container
    const char *options;  // FFmpeg's encoder options
    int rate;
    int channels;
    int64_t frames;
    Expect expect;
};

const Encoding ENCODINGS[] = {
    {"AAC in MP4", "aac.m4a", "-c:a aac", 44100, 2, 44100, LENGTH},
    {"AAC in MP4, odd length", "odd.m4a", "-c:a aac", 48000, 1, 12345, LENGTH},
    {"AAC in ADTS", "aac.aac", "-c:a aac", 48000, 2, 24000, DECODED},
    {"AAC in Matroska", "aac.mka", "-c:a aac", 44100, 2, 30000, DECODED},
    {"ALAC in MP4", "alac.m4a", "-c:a alac", 44100, 2, 44101, SOURCE},
    {"ALAC in MP4, 24-bit", "alac24.m4a", "-c:a alac -sample_fmt s32p", 96000, 2, 4097, SOURCE},
    {"ALAC in CAF", "alac.caf", "-c:a alac", 44100, 2, 9000, SOURCE},
    {"WMA 2", "wma2.wma", "-c:a wmav2", 44100, 2, 44100, DECODED},
    {"WMA 1, mono", "wma1.wma", "-c:a wmav1", 22050, 1, 10000, DECODED},
    {"Opus in WebM", "opus.webm", "-c:a libopus", 48000, 2, 48000, LENGTH},
    {"Opus in Matroska, odd length", "opus.mka", "-c:a libopus", 48000, 1, 24591, LENGTH},
    {"Vorbis in Matroska", "vorbis.mka", "-c:a libvorbis", 44100, 2, 44100, DECODED},
    {"Vorbis in WebM", "vorbis.webm", "-c:a libvorbis", 48000, 1, 7777, DECODED},
    {"FLAC in Matroska, 6 channels", "flac.mka", "-c:a flac", 48000, 6, 44100, SOURCE},
    {"MP3 in MP4", "mp3.mp4", "-c:a libmp3lame", 44100, 2, 44100, LENGTH},
    {"MP2 in Matroska", "mp2.mka", "-c:a mp2", 48000, 2, 20000, DECODED},
    {"MP3 in Matroska", "mp3.mka", "-c:a libmp3lame", 44100, 2, 30000, DECODED},
    {"WavPack", "wavpack.wv", "-c:a wavpack", 44100, 2, 44100, SOURCE},
    {"TTA", "tta.tta", "-c:a tta", 48000, 2, 30001, SOURCE},
    {"AC-3", "ac3.ac3", "-c:a ac3", 48000, 2, 48000, DECODED},
    {"AC-3 5.1 in Matroska", "ac3.mka", "-c:a ac3", 48000, 6, 9000, DECODED},
    {"E-AC-3", "eac3.eac3", "-c:a eac3", 44100, 2, 44100, DECODED},
    {"Speex in Ogg", "speex.spx", "-c:a libspeex", 16000, 1, 16000, DECODED},
    {"IMA ADPCM in CAF", "adpcm.caf", "-c:a adpcm_ima_qt", 44100, 1, 20000, DECODED},
    {"PCM in Matroska", "pcm.mka", "-c:a pcm_s16le", 44100, 2, 5000, SOURCE},
    {"MP3, ours", "mp3.mp3", "-c:a libmp3lame", 44100, 2, 44100, REFUSED},
    {"WAV, ours", "pcm.wav", "-c:a pcm_s16le", 44100, 2, 44100, REFUSED},
    {"FLAC, ours", "flac.flac", "-c:a flac", 44100, 2, 44100, REFUSED},
    {"Ogg Vorbis, ours", "vorbis.ogg", "-c:a libvorbis", 44100, 2, 44100, REFUSED},
    {"Ogg Opus, ours", "opus.opus", "-c:a libopus", 48000, 2, 48000, REFUSED},
    {"FLAC in Ogg, ours", "flac.oga", "-c:a flac", 44100, 2, 44100, REFUSED},
};

// The tone as a 16-bit WAVE file, then FFmpeg's encoding of it; false if FFmpeg failed.
bool MakeFile(const ScratchDir &dir, const Encoding &encoding, std::string *path)
{
    std::string source = dir.Path(std::string(encoding.file) + ".source.wav");
    *path = dir.Path(encoding.file);
    if (!WriteTone(source, SF_FORMAT_WAV | SF_FORMAT_PCM_16, encoding.rate, encoding.channels,
                   encoding.frames))
        return false;
    std::string command =
        "ffmpeg -nostdin -v error -y -i '" + source + "' " + encoding.options + " '" + *path + "'";
    return std::system(command.c_str()) == 0;
}

struct Decoded {
    bool opened;
    SoundFileInfo info;
    std::vector<int16_t> samples;
};

Decoded DecodeWithFfmpeg(const std::string &path)
{
    Decoded decoded = {};
    InputFile *input = OpenInputFile(path.c_str());
    void *state =
        input == nullptr ? nullptr : FFMPEG_READER.open(input, path.c_str(), &decoded.info);
    decoded.opened = state != nullptr;
    std::vector<int16_t> chunk(4096 * 8);
    int64_t got;
    while (state != nullptr && (got = FFMPEG_READER.read(state, chunk.data(), 4096)) > 0)
        decoded.samples.insert(decoded.samples.end(), chunk.begin(),
                               chunk.begin() + got * decoded.info.format.channels);
    if (state != nullptr)
        FFMPEG_READER.close(state);
    if (input != nullptr)
        CloseInputFile(input);
    return decoded;
}

int64_t DecodedFrames(const Decoded &decoded)
{
    return static_cast<int64_t>(decoded.samples.size()) / decoded.info.format.channels;
}

TEST(FfmpegReaderTest, TellsAtOpenTheLengthThatDecodes)
{
    SetUpFfmpeg();
    ScratchDir dir;
    for (const Encoding &encoding : ENCODINGS) {
        SCOPED_TRACE(encoding.name);
        std::string path;
        ASSERT_TRUE(MakeFile(dir, encoding, &path)) << path;
        Decoded decoded = DecodeWithFfmpeg(path);
        if (encoding.expect == REFUSED) {
            EXPECT_FALSE(decoded.opened) << path;
            continue;
        }
        ASSERT_TRUE(decoded.opened) << path;
        EXPECT_EQ(decoded.info.format.channels, encoding.channels);
        if (encoding.expect == DECODED)
            EXPECT_EQ(decoded.info.frames, DecodedFrames(decoded)) << path;
        else if (encoding.expect == LENGTH)
            EXPECT_NEAR(decoded.info.frames, encoding.frames, encoding.rate / 1000) << path;
        else
            EXPECT_EQ(decoded.info.frames, encoding.frames) << path;
        // A container's exact length caps what decodes beyond it (AAC's end padding).
        EXPECT_GE(DecodedFrames(decoded), decoded.info.frames) << path;
        if (encoding.expect != SOURCE)
            continue;
        EXPECT_EQ(decoded.info.format.rate, encoding.rate);
        ASSERT_EQ(DecodedFrames(decoded), encoding.frames) << path;
        for (size_t i = 0; i < decoded.samples.size(); i++)
            ASSERT_EQ(decoded.samples[i], ToneSample(static_cast<int64_t>(i))) << path << " " << i;
    }
}

// A file cut short plays what decodes and ends: never a hang, never a crash; where the length is
// counted packet by packet, it is what decodes.
TEST(FfmpegReaderTest, CutFilesTellWhatDecodes)
{
    SetUpFfmpeg();
    ScratchDir dir;
    const Encoding damaged[] = {ENCODINGS[0], ENCODINGS[2],  ENCODINGS[4], ENCODINGS[7],
                                ENCODINGS[9], ENCODINGS[16], ENCODINGS[18]};
    for (const Encoding &encoding : damaged) {
        SCOPED_TRACE(encoding.name);
        std::string path;
        ASSERT_TRUE(MakeFile(dir, encoding, &path)) << path;
        for (int percent : {5, 50, 95}) {
            std::string cut = dir.Path(std::to_string(percent) + "_" + encoding.file);
            WriteCutCopy(path, cut, percent);
            Decoded decoded = DecodeWithFfmpeg(cut);
            if (decoded.opened && encoding.expect == DECODED) {
                EXPECT_EQ(decoded.info.frames, DecodedFrames(decoded)) << cut;
            }
        }
    }
}

std::string ReadWhole(const std::string &path)
{
    std::string bytes;
    FILE *file = std::fopen(path.c_str(), "rb");
    char buffer[4096];
    size_t got;
    while (file != nullptr && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, got);
    if (file != nullptr)
        std::fclose(file);
    return bytes;
}

// Raw AAC, AC-3 and E-AC-3 are measured by walking their frame headers: past tags at either end,
// and, where damage breaks the walk, by FFmpeg's own count of what it resyncs to; either way,
// what decodes.
struct RawStream {
    Encoding encoding;
    FrameCount (*walk)(InputFile *input);
};

const RawStream RAW_STREAMS[] = {
    {{"AAC in ADTS", "raw.aac", "-c:a aac", 44100, 2, 50000, DECODED}, CountAdtsSamples},
    {{"HE-less AAC in ADTS, 8 kHz mono", "low.aac", "-c:a aac -b:a 16k", 8000, 1, 9000, DECODED},
     CountAdtsSamples},
    {{"AC-3 44.1 kHz, 96 kbit/s", "a.ac3", "-c:a ac3 -b:a 96k", 44100, 2, 50000, DECODED},
     CountAc3Samples},
    {{"AC-3 32 kHz mono", "b.ac3", "-c:a ac3 -b:a 64k", 32000, 1, 20000, DECODED}, CountAc3Samples},
    {{"AC-3 5.1 48 kHz", "c.ac3", "-c:a ac3 -b:a 384k", 48000, 6, 20000, DECODED}, CountAc3Samples},
    {{"E-AC-3 48 kHz", "d.eac3", "-c:a eac3", 48000, 2, 50000, DECODED}, CountAc3Samples},
    {{"E-AC-3 5.1 44.1 kHz", "e.eac3", "-c:a eac3", 44100, 6, 20000, DECODED}, CountAc3Samples},
};

TEST(FfmpegReaderTest, RawStreamsWalkedByTheirHeadersCountWhatDecodes)
{
    SetUpFfmpeg();
    ScratchDir dir;
    std::string id3v2 = std::string("ID3\x04\0\0\0\0\0\x20", 10) + std::string(32, '\0');
    std::string id3v1 = "TAG" + std::string(125, 'x');
    for (const RawStream &raw : RAW_STREAMS) {
        SCOPED_TRACE(raw.encoding.name);
        std::string path;
        ASSERT_TRUE(MakeFile(dir, raw.encoding, &path)) << path;
        std::string frames = ReadWhole(path);
        struct Case {
            const char *name;
            std::string bytes;
            bool walked;  // the header walk measures it; else FFmpeg's count of its packets
        } cases[] = {
            {"plain", frames, true},
            {"ID3v2 tag before", id3v2 + frames, true},
            {"ID3v1 tag after", frames + id3v1, true},
            {"APE tag after", frames + "APETAGEX" + std::string(56, '\0'), true},
            {"zeros in the middle",
             frames.substr(0, frames.size() / 2) + std::string(100, '\0') +
                 frames.substr(frames.size() / 2),
             false},
            {"last frame cut short", frames.substr(0, frames.size() - 20), true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::string changed = dir.Path(std::string(c.name) + "." + raw.encoding.file);
            WriteBytes(changed, c.bytes);
            Decoded decoded = DecodeWithFfmpeg(changed);
            ASSERT_TRUE(decoded.opened) << changed;
            EXPECT_EQ(decoded.info.frames, DecodedFrames(decoded)) << changed;
            InputFile *input = OpenInputFile(changed.c_str());
            ASSERT_NE(input, nullptr);
            FrameCount walked = raw.walk(input);
            CloseInputFile(input);
            EXPECT_EQ(walked.samples, c.walked ? DecodedFrames(decoded) : -1) << changed;
        }
    }
}

}  // namespace
