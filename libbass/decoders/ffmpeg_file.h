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

// For the whole process, before any decoder is opened: keeps FFmpeg's messages off the terminal,
// for the library writes nothing, and its decoders on their plain C arithmetic. FFmpeg picks
// processor-specific kernels (SSE, AVX, NEON ...) that round floats apart: an AAC or WMA file
// decoded on a processor with AVX differs by 1 LSB here and there from one without. In plain C
// every processor, and the Windows build, gives the same samples; decoding a 10-minute AAC or
// WMA file takes 0.65 s in place of 0.45 s here.
void SetUpFfmpeg();

extern const FormatReader FFMPEG_READER;
