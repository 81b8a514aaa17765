// What FFmpeg decodes that no reader before it takes (AAC, ALAC, WMA, AC-3, WavPack, Speex ...):
// libavformat and libavcodec over our own file access, the best audio stream as 16-bit PCM at
// the rate and channels of its first decoded frame, its length counted without decoding.
#include "libbass/decoders/ffmpeg_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/cpu.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "libbass/core/heap.h"
#include "libbass/core/sample_conversion.h"
#include "libbass/decoders/file_cursor.h"

namespace {

// The containers FFmpeg may open: those no reader before it takes. MP3, FLAC and WAVE files
// (and W64, AU and AIFF, libsndfile's) are others' alone: a damaged one stays unplayed rather
// than played another way. Ogg is open for the codecs our readers do not know (Speex); CAF for
// ALAC, which libsndfile does not decode.
constexpr char FORMAT_WHITELIST[] =
    "mov,matroska,asf,aac,ac3,eac3,dts,truehd,mlp,wv,tta,ape,tak,shorten,mpc,mpc8,caf,ogg,amr";
constexpr int IO_BUFFER_BYTES = 32 * 1024;
// What a sound device takes; every other reader plays at most as many.
constexpr int MOST_CHANNELS = 8;

struct FfmpegFile {
    FileCursor cursor;
    FfmpegInput input;
    AVCodecContext *codec;
    AVPacket *packet;
    AVFrame *frame;  // the frame being handed on, from `offset` on
    int offset;
    PcmFormat format;
    bool drained;
    bool ended;
};

int ReadPacket(void *opaque, uint8_t *buffer, int bytes)
{
    if (bytes <= 0)
        return 0;
    size_t got =
        ReadFromCursor(static_cast<FileCursor *>(opaque), buffer, static_cast<size_t>(bytes));
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

int64_t SeekPacket(void *opaque, int64_t offset, int whence)
{
    auto *cursor = static_cast<FileCursor *>(opaque);
    if ((whence & AVSEEK_SIZE) != 0)
        return static_cast<int64_t>(cursor->size);
    if (!SeekCursor(cursor, offset, whence & ~AVSEEK_FORCE))
        return AVERROR(EINVAL);
    return static_cast<int64_t>(cursor->position);
}

void SayNothing(void *, int, const char *, va_list)
{
}

// Codecs whose files our own readers take in Ogg.
bool IsOursInOgg(const AVFormatContext *format, AVCodecID codec)
{
    return av_match_name("ogg", format->iformat->name) &&
           (codec == AV_CODEC_ID_VORBIS || codec == AV_CODEC_ID_OPUS || codec == AV_CODEC_ID_FLAC);
}

}  // namespace

void SetUpFfmpeg()
{
    av_log_set_callback(SayNothing);
    av_force_cpu_flags(0);
}

bool OpenFfmpegInput(FileCursor *cursor, FfmpegInput *input)
{
    *input = FfmpegInput{nullptr, nullptr, -1};
    auto *buffer = static_cast<uint8_t *>(av_malloc(IO_BUFFER_BYTES));
    input->io = buffer == nullptr ? nullptr
                                  : avio_alloc_context(buffer, IO_BUFFER_BYTES, 0, cursor,
                                                       ReadPacket, nullptr, SeekPacket);
    if (input->io == nullptr) {
        av_free(buffer);
        return false;
    }
    // From here the context owns the buffer (and may have replaced it).
    input->format = avformat_alloc_context();
    if (input->format == nullptr) {
        CloseFfmpegInput(input);
        return false;
    }
    input->format->pb = input->io;
    input->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    input->format->format_whitelist = av_strdup(FORMAT_WHITELIST);
    // On failure avformat_open_input frees the context, and so takes it from us.
    if (input->format->format_whitelist == nullptr ||
        avformat_open_input(&input->format, nullptr, nullptr, nullptr) < 0 ||
        avformat_find_stream_info(input->format, nullptr) < 0) {
        CloseFfmpegInput(input);
        return false;
    }
    input->stream = av_find_best_stream(input->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (input->stream < 0 ||
        IsOursInOgg(input->format, input->format->streams[input->stream]->codecpar->codec_id)) {
        CloseFfmpegInput(input);
        return false;
    }
    return true;
}

void CloseFfmpegInput(FfmpegInput *input)
{
    if (input->format != nullptr)
        avformat_close_input(&input->format);
    if (input->io != nullptr) {
        av_freep(&input->io->buffer);
        avio_context_free(&input->io);
    }
}

AVCodecContext *OpenFfmpegDecoder(const AVCodecParameters *parameters)
{
    const AVCodec *decoder = avcodec_find_decoder(parameters->codec_id);
    AVCodecContext *codec = decoder == nullptr ? nullptr : avcodec_alloc_context3(decoder);
    if (codec == nullptr)
        return nullptr;
    // One thread: a cue needs no more, and the library makes none it does not need.
    codec->thread_count = 1;
    if (avcodec_parameters_to_context(codec, parameters) < 0 ||
        avcodec_open2(codec, decoder, nullptr) < 0)
        avcodec_free_context(&codec);
    return codec;
}

// Decodes the next frame of the stream into `frame`; false at the end or where it cannot go on.
bool DecodeNextFfmpegFrame(FfmpegInput *input, AVCodecContext *codec, AVPacket *packet,
                           AVFrame *frame, bool *drained)
{
    for (;;) {
        int received = avcodec_receive_frame(codec, frame);
        if (received == 0)
            return true;
        if (received != AVERROR(EAGAIN) || *drained)
            return false;
        int read = av_read_frame(input->format, packet);
        if (read < 0) {
            *drained = true;
            avcodec_send_packet(codec, nullptr);
            continue;
        }
        // A packet the decoder refuses (damage) is passed over: what follows may decode.
        if (packet->stream_index == input->stream)
            avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
    }
}

namespace {

bool FrameFormat(const AVFrame *frame, PcmFormat *format)
{
    int channels = frame->ch_layout.nb_channels;
    if (frame->sample_rate <= 0 || channels < 1 || channels > MOST_CHANNELS)
        return false;
    *format = PcmFormat{frame->sample_rate, channels};
    return true;
}

bool NextFrame(FfmpegFile *file)
{
    PcmFormat format;
    file->offset = 0;
    // Playback stops where the format would change: the library plays one format a stream.
    return DecodeNextFfmpegFrame(&file->input, file->codec, file->packet, file->frame,
                                 &file->drained) &&
           FrameFormat(file->frame, &format) && format.rate == file->format.rate &&
           format.channels == file->format.channels;
}

void Close(void *state)
{
    auto *file = static_cast<FfmpegFile *>(state);
    av_frame_free(&file->frame);
    av_packet_free(&file->packet);
    avcodec_free_context(&file->codec);
    CloseFfmpegInput(&file->input);
    HeapDelete(file);
}

// The stream, decoded as far as its first frame, which tells the rate and channels it plays at.
FfmpegFile *StartPlaying(InputFile *input)
{
    auto *file = HeapNew<FfmpegFile>();
    if (file == nullptr)
        return nullptr;
    file->cursor = CursorAtStart(input);
    file->packet = av_packet_alloc();
    file->frame = av_frame_alloc();
    if (file->packet == nullptr || file->frame == nullptr ||
        !OpenFfmpegInput(&file->cursor, &file->input) ||
        (file->codec = OpenFfmpegDecoder(
             file->input.format->streams[file->input.stream]->codecpar)) == nullptr ||
        !DecodeNextFfmpegFrame(&file->input, file->codec, file->packet, file->frame,
                               &file->drained) ||
        !FrameFormat(file->frame, &file->format)) {
        Close(file);
        return nullptr;
    }
    return file;
}

void *Open(InputFile *input, const char *, SoundFileInfo *info)
{
    FfmpegFile *file = StartPlaying(input);
    if (file == nullptr)
        return nullptr;
    int64_t frames = FfmpegFrames(input, file->input, file->format.rate);
    if (frames <= 0) {
        Close(file);
        return nullptr;
    }
    *info = SoundFileInfo{file->format, frames};
    return file;
}

int16_t SampleAt(const AVFrame *frame, int channel, int index)
{
    auto format = static_cast<AVSampleFormat>(frame->format);
    bool planar = av_sample_fmt_is_planar(format) != 0;
    int at = planar ? index : index * frame->ch_layout.nb_channels + channel;
    const uint8_t *plane = frame->extended_data[planar ? channel : 0];
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        return static_cast<int16_t>((plane[at] - 128) * 256);
    case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const int16_t *>(plane)[at];
    case AV_SAMPLE_FMT_S32:
        // The top 16 bits, as a 16-bit reading of a wider sample.
        return static_cast<int16_t>(reinterpret_cast<const int32_t *>(plane)[at] >> 16);
    case AV_SAMPLE_FMT_S64:
        return static_cast<int16_t>(reinterpret_cast<const int64_t *>(plane)[at] >> 48);
    case AV_SAMPLE_FMT_FLT:
        return FloatToSample(reinterpret_cast<const float *>(plane)[at]);
    case AV_SAMPLE_FMT_DBL:
        return FloatToSample(reinterpret_cast<const double *>(plane)[at]);
    default:
        return 0;
    }
}

int64_t Read(void *state, int16_t *samples, int64_t frames)
{
    auto *file = static_cast<FfmpegFile *>(state);
    int channels = file->format.channels;
    int64_t done = 0;
    while (done < frames && !file->ended) {
        if (file->offset >= file->frame->nb_samples) {
            file->ended = !NextFrame(file);
            continue;
        }
        int16_t *out = samples + done * channels;
        for (; done < frames && file->offset < file->frame->nb_samples; done++, file->offset++)
            for (int channel = 0; channel < channels; channel++)
                *out++ = SampleAt(file->frame, channel, file->offset);
    }
    return done;
}

}  // namespace

const FormatReader FFMPEG_READER = {Open, Read, Close};
