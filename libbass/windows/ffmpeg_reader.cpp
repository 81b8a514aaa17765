// LAST_RESORT_READER on Windows: FFmpeg's reader itself, with FFmpeg's audio subset built into
// the library (no module to load, nothing to wait for).
#include "libbass/decoders/ffmpeg_file.h"

namespace {

void *Open(InputFile *input, const char *path, SoundFileInfo *info)
{
    // Before the first decoder, and cheap to repeat.
    SetUpFfmpeg();
    return FFMPEG_READER.open(input, path, info);
}

int64_t Read(void *state, int16_t *samples, int64_t frames)
{
    return FFMPEG_READER.read(state, samples, frames);
}

void Close(void *state)
{
    FFMPEG_READER.close(state);
}

}  // namespace

const FormatReader LAST_RESORT_READER = {Open, Read, Close};
