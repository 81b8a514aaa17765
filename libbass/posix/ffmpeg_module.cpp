// The FFmpeg module's one export: its reader, with FFmpeg's messages silenced.
#include "libbass/decoders/ffmpeg_file.h"

extern "C" __attribute__((visibility("default"))) const FormatReader *BassFfmpegReader()
{
    SilenceFfmpeg();
    return &FFMPEG_READER;
}
