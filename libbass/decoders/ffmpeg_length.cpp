// The FFmpeg reader's length, to the frame: the run sleeps for it, so it must match what decodes.
// The container says it where it is exact; raw AAC, AC-3 and E-AC-3 are walked frame header by
// frame header; elsewhere the stream's packets are counted without decoding them (each one's
// samples from its codec's parser, or from a time base of one sample); only a codec with neither
// is decoded to count it.
#include "libbass/decoders/ffmpeg_file.h"

#include "libbass/decoders/frame_walk.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

namespace {

// MP4's duration is its sample tables less the edit list's priming; Ogg's, its last granule
// position. FFmpeg decodes MP4's end padding too, so that duration also caps the sound.
bool DurationIsExact(const AVFormatContext *format, const AVStream *stream)
{
    const char *name = format->iformat->name;
    return stream->duration > 0 && (av_match_name("mov", name) || av_match_name("ogg", name));
}

// Counts packets' samples: a parser where the codec has one, else a time base of one sample.
struct PacketCounter {
    AVCodecContext *context;  // what the parser reads of the stream (its extradata)
    AVCodecParserContext *parser;
    bool sample_time_base;
    int64_t samples;
    int64_t skipped;  // the priming and end padding the decoder drops
};

bool StartCounter(const AVStream *stream, PacketCounter *counter)
{
    const AVCodecParameters *parameters = stream->codecpar;
    *counter = PacketCounter{
        avcodec_alloc_context3(nullptr), av_parser_init(parameters->codec_id),
        stream->time_base.num == 1 && stream->time_base.den == parameters->sample_rate, 0, 0};
    if (counter->parser != nullptr)
        counter->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    return counter->context != nullptr &&
           avcodec_parameters_to_context(counter->context, parameters) >= 0 &&
           (counter->parser != nullptr || counter->sample_time_base);
}

void EndCounter(PacketCounter *counter)
{
    if (counter->parser != nullptr)
        av_parser_close(counter->parser);
    avcodec_free_context(&counter->context);
}

// The samples one packet holds at the codec's rate; 0 where it cannot be told.
int64_t PacketSamples(PacketCounter *counter, AVPacket *packet)
{
    if (counter->parser == nullptr)
        return packet->duration > 0 ? packet->duration : 0;
    uint8_t *frame = nullptr;
    int frame_bytes = 0;
    counter->parser->duration = 0;
    av_parser_parse2(counter->parser, counter->context, &frame, &frame_bytes, packet->data,
                     packet->size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    return counter->parser->duration > 0 ? counter->parser->duration : 0;
}

// What the demuxer tells the decoder to drop: samples at the start, and padding at the end.
int64_t SamplesToDrop(const AVPacket *packet)
{
    size_t bytes = 0;
    const uint8_t *skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &bytes);
    return skip == nullptr || bytes < 8 ? 0 : int64_t{AV_RL32(skip)} + int64_t{AV_RL32(skip + 4)};
}

// What the decoder makes of the first packet beyond its count: Vorbis's only primes the overlap
// of the next, and decodes to nothing.
bool FirstPacketIsSilent(const AVCodecParameters *parameters)
{
    return parameters->codec_id == AV_CODEC_ID_VORBIS;
}

// What the decoder drops of its own at the start: Opus's pre-skip, which the container gives as
// the stream's initial padding. Other decoders keep their encoder's delay, whatever the container
// says of it (FFmpeg 7's Matroska files give AAC's, AC-3's and MP3's).
int64_t DecoderDrops(const AVCodecParameters *parameters)
{
    return parameters->codec_id == AV_CODEC_ID_OPUS ? parameters->initial_padding : 0;
}

// Samples counted at a rate.
struct Count {
    int64_t samples;  // -1 where a packet's is unknown
    int rate;
};

// The stream's samples, packet by packet, at the rate its packets' headers give (the parser
// keeps that in its context: HE-AAC's header gives its core rate, half the rate it decodes at).
Count CountPackets(FfmpegInput *input)
{
    const AVStream *stream = input->format->streams[input->stream];
    PacketCounter counter = {};
    AVPacket *packet = av_packet_alloc();
    bool counting = packet != nullptr && StartCounter(stream, &counter);
    bool first = true;
    while (counting && av_read_frame(input->format, packet) >= 0) {
        if (packet->stream_index == input->stream) {
            int64_t samples = PacketSamples(&counter, packet);
            counting = samples > 0;
            if (!first || !FirstPacketIsSilent(stream->codecpar))
                counter.samples += samples;
            counter.skipped += SamplesToDrop(packet);
            first = false;
        }
        av_packet_unref(packet);
    }
    int rate = counter.context != nullptr ? counter.context->sample_rate : 0;
    EndCounter(&counter);
    av_packet_free(&packet);
    int64_t samples = counter.samples - counter.skipped - DecoderDrops(stream->codecpar);
    return Count{counting && samples > 0 && rate > 0 ? samples : -1, rate};
}

// The frames the stream decodes to, at the rate they decode at.
int64_t CountByDecoding(FfmpegInput *input)
{
    AVCodecContext *codec = OpenFfmpegDecoder(input->format->streams[input->stream]->codecpar);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    bool drained = false;
    int64_t frames = 0;
    while (codec != nullptr && packet != nullptr && frame != nullptr &&
           DecodeNextFfmpegFrame(input, codec, packet, frame, &drained))
        frames += frame->nb_samples;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    return frames;
}

// Raw AAC, AC-3 and E-AC-3, walked by their frames' headers: FFmpeg's parser takes over a second
// an hour. Where the walk meets what is no frame (damage FFmpeg resyncs past), or another
// container, the packets are counted instead.
FrameCount WalkRawFrames(InputFile *file, const AVFormatContext *format)
{
    const char *name = format->iformat->name;
    if (av_match_name("aac", name))
        return CountAdtsSamples(file);
    if (av_match_name("ac3", name) || av_match_name("eac3", name))
        return CountAc3Samples(file);
    return FrameCount{-1, 0};
}

// The stream counted over a second opening of the file, so that playback starts at its start.
int64_t CountFrames(InputFile *file, int rate)
{
    FileCursor cursor = CursorAtStart(file);
    FfmpegInput input;
    if (!OpenFfmpegInput(&cursor, &input))
        return 0;
    Count count = CountPackets(&input);
    CloseFfmpegInput(&input);
    if (count.samples >= 0)
        return av_rescale(count.samples, rate, count.rate);
    // Nothing tells the packets' lengths (WMA's, ALAC's in CAF): only their decoding does.
    cursor = CursorAtStart(file);
    if (!OpenFfmpegInput(&cursor, &input))
        return 0;
    int64_t frames = CountByDecoding(&input);
    CloseFfmpegInput(&input);
    return frames;
}

}  // namespace

int64_t FfmpegFrames(InputFile *input, const FfmpegInput &playing, int rate)
{
    const AVStream *stream = playing.format->streams[playing.stream];
    if (DurationIsExact(playing.format, stream))
        return av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    FrameCount walked = WalkRawFrames(input, playing.format);
    if (walked.samples > 0 && walked.rate > 0)
        return av_rescale(walked.samples, rate, walked.rate);
    return CountFrames(input, rate);
}
