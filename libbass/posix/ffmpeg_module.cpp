// The FFmpeg module's one export: its reader, with FFmpeg's messages silenced, for the library
// holds to writing nothing.
#include "libbass/decoders/ffmpeg_file.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

void SayNothing(void *, int, const char *, va_list)
{
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const FormatReader *BassFfmpegReader()
{
    av_log_set_callback(SayNothing);
    return &FFMPEG_READER;
}
