// The FFmpeg module's one export: its reader, with FFmpeg set up for it.
#include "libbass/decoders/ffmpeg_file.h"

extern "C" __attribute__((visibility("default"))) const FormatReader *BassFfmpegReader()
{
    SetUpFfmpeg();
    return &FFMPEG_READER;
}
