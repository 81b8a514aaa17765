// The FFmpeg reader's parts that its length count shares: a file opened by libavformat over our
// own file access, a decoder for its stream, and decoding frame by frame.
#pragma once

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "libbass/decoders/file_cursor.h"
#include "libbass/decoders/format_reader.h"

struct FfmpegInput {
    AVIOContext *io;
    AVFormatContext *format;
    int stream;  // the best audio stream
};

// The file under `cursor`, which outlives the input, in one of the containers FFmpeg may open
// here, with an audio stream that no reader before this one plays; false if it is none.
bool OpenFfmpegInput(FileCursor *cursor, FfmpegInput *input);
void CloseFfmpegInput(FfmpegInput *input);

// A one-thread decoder for the stream; nullptr if FFmpeg has none.
AVCodecContext *OpenFfmpegDecoder(const AVCodecParameters *parameters);

// Decodes the input's next frame into `frame`, reading packets as the decoder asks; false at the
// end (`*drained` then says the decoder was flushed) or where it cannot go on.
bool DecodeNextFfmpegFrame(FfmpegInput *input, AVCodecContext *codec, AVPacket *packet,
                           AVFrame *frame, bool *drained);

// How many frames the stream of `playing` gives at `rate`, the rate of its first decoded frame:
// from the container where it is exact, else counted packet by packet over a second opening of
// `input`, else by decoding; 0 where it cannot be told.
int64_t FfmpegFrames(InputFile *input, const FfmpegInput &playing, int rate);

// Keeps FFmpeg's messages off the terminal, for the library writes nothing; for the whole process.
void SilenceFfmpeg();

extern const FormatReader FFMPEG_READER;
