// Decoder tests: exact lengths over generated files of every format, cut files, and junk.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "libbass/core/decoder.h"
#include "libbass/core/heap.h"
#include "libbass/core/sound_file.h"
#include "libbass/decoders/format_reader.h"
#include "tests/libbass/sound_files.h"

namespace {

// One format to write a tone in: `name` leads the made file's name, `extension` ends it, and
// `format` is libsndfile's major type ORed with its sample subtype.
struct Format {
    const char *name;
    const char *extension;
    int format;
};

// Every format the length tests write in; a rate or channel count a format cannot take makes
// WriteTone return false, and the tests skip that combination.
constexpr Format FORMATS[] = {
    {"wav16", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"wav24", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    {"wavfloat", "wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    {"aiff", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"flac", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"vorbis", "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"opus", "opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {"mp3", "mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
};

using DecoderPtr = std::unique_ptr<Decoder, void (*)(Decoder *)>;

// Every sample the sound file decodes to, read to its end; checks the count told at open too
// where `frames` is not negative.
std::vector<int16_t> DecodeSoundFile(const std::string &path, int64_t frames)
{
    // Zeroed so that a failed open leaves no stale fields; on a null file the samples come back
    // empty, which the callers' size checks catch.
    SoundFileInfo info = {};
    SoundFile *file = OpenSoundFile(path.c_str(), &info);
    std::vector<int16_t> samples;
    if (file == nullptr)
        return samples;
    // A negative `frames` skips the check, for a cut file whose expected count is only known from
    // a separate open.
    if (frames >= 0) {
        EXPECT_EQ(info.frames, frames) << path;
    }
    // Room for 1024 interleaved frames: ReadSoundFile counts frames, so each frame takes
    // `channels` slots.
    std::vector<int16_t> chunk(1024 * static_cast<size_t>(info.format.channels));
    int64_t got;
    // Each read gives frames, so `got * channels` samples are kept; the loop ends on zero or a
    // negative result.
    while ((got = ReadSoundFile(file, chunk.data(), 1024)) > 0)
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + got * info.format.channels);
    CloseSoundFile(file);
    return samples;
}

// Pairs Decoder::Open with HeapDelete<Decoder> so the decoder is freed through the library's heap
// when the pointer leaves scope; a null result gives a null DecoderPtr that the tests compare with
// nullptr.
DecoderPtr OpenDecoder(const std::string &path)
{
    return DecoderPtr(Decoder::Open(path.c_str()), HeapDelete<Decoder>);
}

bool IsOpus(const Format &format)
{
    // Only the subtype bits are compared, so the Ogg container bits that Vorbis shares do not
    // count.
    return (format.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
}

// Opus decodes at 48 kHz whatever rate it was made from: as long, at that rate.
constexpr int OPUS_RATE = 48000;

int DecodedRate(const Format &format, int rate)
{
    return IsOpus(format) ? OPUS_RATE : rate;
}

int64_t DecodedFrames(const Format &format, int rate, int64_t frames)
{
    // Multiplies before dividing so that whole ratios stay exact: Opus made at 8000 Hz with 1153
    // frames gives 1153 * 48000 / 8000 = 6918, and at 48000 Hz the count is unchanged.
    return frames * DecodedRate(format, rate) / rate;
}

std::string FileName(const Format &format, int rate, int channels, int64_t frames)
{
    // Each combination gets its own name, e.g. "wav16_44100_2_1153.wav", so files in one scratch
    // directory never overwrite each other.
    return std::string(format.name) + "_" + std::to_string(rate) + "_" + std::to_string(channels) +
           "_" + std::to_string(frames) + "." + format.extension;
}

TEST(DecoderTest, CountsEveryFrameOfCompleteFiles)
{
    ScratchDir dir;
    const int rates[] = {8000, 44100, 48000};
    const int channel_counts[] = {1, 2, 6};
    // One frame, 1153 (one past the 1152 samples of an MPEG Layer III frame) and 48001 frames.
    const int64_t frame_counts[] = {1, 1153, 48001};
    for (const Format &format : FORMATS)
        for (int rate : rates)
            for (int channels : channel_counts)
                for (int64_t frames : frame_counts) {
                    if (IsOpus(format) && rate == 44100)
                        continue;  // Opus has no 44.1 kHz
                    std::string path = dir.Path(FileName(format, rate, channels, frames));
                    if (!WriteTone(path, format.format, rate, channels, frames))
                        continue;  // e.g. MP3 has no six-channel layout
                    DecoderPtr decoder = OpenDecoder(path);
                    ASSERT_NE(decoder, nullptr) << path;
                    // The count is in the decoded rate, so for Opus it is the scaled one from
                    // DecodedFrames.
                    EXPECT_EQ(decoder->Frames(), DecodedFrames(format, rate, frames)) << path;
                    EXPECT_EQ(decoder->Format().rate, DecodedRate(format, rate)) << path;
                    EXPECT_EQ(decoder->Format().channels, channels) << path;
                }
}

// Cut short inside the data, a file's header may still claim the whole (FLAC, MP3 with a Xing
// header) or nothing (Ogg): the count must be what decoding delivers.
TEST(DecoderTest, CountsWhatCutFilesDecodeTo)
{
    ScratchDir dir;
    for (const Format &format : FORMATS) {
        // Opus only takes 48000 Hz here; the others use 44100.
        int rate = IsOpus(format) ? 48000 : 44100;
        std::string whole = dir.Path(FileName(format, rate, 2, 100000));
        ASSERT_TRUE(WriteTone(whole, format.format, rate, 2, 100000)) << whole;
        for (int percent : {40, 75, 99}) {
            std::string cut = whole + ".cut" + std::to_string(percent);
            WriteCutCopy(whole, cut, percent);
            DecoderPtr decoder = OpenDecoder(cut);
            // A full decode of the cut file sets the expected count; a negative result means
            // nothing decodes, and then Open must refuse the file too.
            int64_t decodable = DecodeAllFrames(cut);
            if (decodable < 0) {
                EXPECT_EQ(decoder, nullptr) << cut;
                continue;
            }
            ASSERT_NE(decoder, nullptr) << cut;
            EXPECT_EQ(decoder->Frames(), decodable) << cut;
            // Being below the whole length shows the count came from decoding, not from a header
            // that still claims all 100000 frames.
            EXPECT_LT(decoder->Frames(), 100000) << cut;
        }
    }
}

TEST(DecoderTest, ReadDeliversExactlyTheCountedFrames)
{
    ScratchDir dir;
    for (const Format &format : FORMATS) {
        // 30011 frames are not a multiple of the 1000 read per call, so the last Read returns a
        // short 11 frames after 30 full ones.
        int rate = IsOpus(format) ? 48000 : 22050;
        std::string path = dir.Path(FileName(format, rate, 2, 30011));
        ASSERT_TRUE(WriteTone(path, format.format, rate, 2, 30011)) << path;
        DecoderPtr decoder = OpenDecoder(path);
        ASSERT_NE(decoder, nullptr) << path;
        // 1000 stereo frames, the most one Read may write.
        int16_t samples[2 * 1000];
        int64_t total = 0, got;
        while ((got = decoder->Read(samples, 1000)) > 0)
            total += got;
        EXPECT_EQ(total, 30011) << path;
        // After the loop's final zero-frame read the decoder must report its end, with no frames
        // left.
        EXPECT_TRUE(decoder->AtEnd()) << path;
        EXPECT_EQ(decoder->FramesLeft(), 0) << path;
    }
}

// Lossless sources, float and double ones included, decode to the very samples written.
TEST(DecoderTest, LosslessFormatsDecodeToTheSamplesWritten)
{
    ScratchDir dir;
    const Format lossless[] = {
        {"wav16", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"wav24", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"wavfloat", "wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"wavdouble", "wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {"aifffloat", "aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        {"flac24", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    };
    for (const Format &format : lossless) {
        std::string path = dir.Path(FileName(format, 44100, 2, 2000));
        ASSERT_TRUE(WriteTone(path, format.format, 44100, 2, 2000)) << path;
        DecoderPtr decoder = OpenDecoder(path);
        ASSERT_NE(decoder, nullptr) << path;
        int16_t samples[2 * 2000];
        // A single Read of all 2000 frames must return them all at once.
        ASSERT_EQ(decoder->Read(samples, 2000), 2000) << path;
        int wrong = 0;
        for (int i = 0; i < 2 * 2000; i++)
            wrong += std::abs(samples[i] - ToneSample(i)) > 1;
        EXPECT_EQ(wrong, 0) << path << ": sample 100 is " << samples[100] << ", written "
                            << ToneSample(100);
    }
}

// FLAC in Ogg, made by FFmpeg's Ogg muxer (libsndfile writes none): its count is its last whole
// page's, and it decodes to the very samples written, whole or cut short.
TEST(DecoderTest, FlacInOggCountsItsLastWholePage)
{
    ScratchDir dir;
    struct Shape {
        int rate;
        int channels;
        int64_t frames;
    } shapes[] = {{44100, 2, 44101}, {48000, 6, 1153}, {8000, 1, 1}, {96000, 2, 100000}};
    for (const Shape &shape : shapes) {
        std::string name = std::to_string(shape.rate) + "_" + std::to_string(shape.channels) + "_" +
                           std::to_string(shape.frames);
        std::string wav = dir.Path(name + ".wav"), oga = dir.Path(name + ".oga");
        ASSERT_TRUE(WriteTone(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, shape.rate, shape.channels,
                              shape.frames));
        std::string encode = "ffmpeg -nostdin -v error -y -i '" + wav + "' -c:a flac '" + oga + "'";
        // std::system returns 0 only when the shell command, and so FFmpeg, succeeds.
        ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
        // The count at open must equal the frames written, and every sample must match exactly,
        // since 16-bit PCM through FLAC is lossless.
        std::vector<int16_t> samples = DecodeSoundFile(oga, shape.frames);
        ASSERT_EQ(samples.size(), static_cast<size_t>(shape.frames * shape.channels)) << oga;
        for (size_t i = 0; i < samples.size(); i++)
            ASSERT_EQ(samples[i], ToneSample(static_cast<int64_t>(i))) << oga << " at " << i;
        for (int percent : {40, 75, 99}) {
            std::string cut = oga + ".cut" + std::to_string(percent);
            WriteCutCopy(oga, cut, percent);
            SoundFileInfo info = {};
            SoundFile *file = OpenSoundFile(cut.c_str(), &info);
            // The reader the open picked tells whether the cut copy is still played as FLAC; the
            // file is closed before the full decode below opens it again.
            bool flac = file != nullptr && ReaderOf(file) == &FLAC_READER;
            if (file != nullptr)
                CloseSoundFile(file);
            if (!flac)
                continue;  // cut before its first whole page of frames: not FLAC to play
            // The decode compares against `info.frames` from the open above, which is still held
            // in this local struct after the close.
            EXPECT_EQ(static_cast<int64_t>(DecodeSoundFile(cut, -1).size()),
                      info.frames * shape.channels)
                << cut;
        }
    }
}

TEST(DecoderTest, RejectsWhatCannotBeDecoded)
{
    ScratchDir dir;
    std::string wav = dir.Path("whole.wav");
    ASSERT_TRUE(WriteTone(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 1000));
    // One percent of this short file keeps too little to hold the WAVE header, as the case's name
    // says.
    WriteCutCopy(wav, dir.Path("header_cut.wav"), 1);
    WriteBytes(dir.Path("empty.wav"), "");
    WriteBytes(dir.Path("text.mp3"), "this is not a sound at all, just some words\n");
    // 4096 zero bytes, with no container signature at all.
    WriteBytes(dir.Path("zeros.ogg"), std::string(4096, '\0'));
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {
        {"header cut short", dir.Path("header_cut.wav")},
        {"empty file", dir.Path("empty.wav")},
        {"text", dir.Path("text.mp3")},
        {"zeros", dir.Path("zeros.ogg")},
        {"missing file", dir.Path("missing.wav")},
        {"directory", dir.Path("")},
    };
    for (const Case &c : cases) {
        DecoderPtr decoder = OpenDecoder(c.path);
        // Every case must give a null decoder rather than one with a bad length.
        EXPECT_EQ(decoder, nullptr) << c.name << ": " << c.path << " gave a decoder";
    }
}

// mpg123 warns on stderr about a cut MP3 whose Xing header claims more; none of it may show.
TEST(DecoderTest, DamagedMp3sStayQuiet)
{
    ScratchDir dir;
    std::string whole = dir.Path("whole.mp3"), cut = dir.Path("cut.mp3");
    ASSERT_TRUE(WriteTone(whole, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 200000));
    WriteCutCopy(whole, cut, 50);
    // CaptureStderr catches what is written to the process's standard error, library output
    // included, until GetCapturedStderr.
    testing::internal::CaptureStderr();
    DecodeAllFrames(cut);
    std::string plain = testing::internal::GetCapturedStderr();
    // Without mpg123's warning on a direct decode, the silence checked below would prove nothing,
    // so the test stops here.
    ASSERT_NE(plain, "") << "the cut file no longer makes mpg123 warn: the test proves nothing";

    testing::internal::CaptureStderr();
    DecoderPtr decoder = OpenDecoder(cut);
    int16_t samples[2 * 4096];
    // Reads to the end and throws the samples away, so that warnings raised mid-stream are caught
    // too.
    while (decoder != nullptr && decoder->Read(samples, 4096) > 0) {
    }
    std::string ours = testing::internal::GetCapturedStderr();
    EXPECT_NE(decoder, nullptr);
    // Nothing at all may reach standard error from opening and reading through Decoder.
    EXPECT_EQ(ours, "");
}

}  // namespace
