// Fuzzing the FFmpeg reader's glue: any bytes as a file of one of the containers it opens, through
// our file access (the AVIO callbacks), the length told at open (the container's, or counted
// packet by packet) and the decoding to the end. FFmpeg itself is fuzzed upstream.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "fuzz/memory_file.h"
#include "libbass/decoders/ffmpeg_file.h"

static int file_descriptor = -1;
static char file_path[64];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // An in-memory file, named through /proc so the reader opens it as any path.
    file_descriptor = memfd_create("ffmpeg-fuzz", 0);
    Require(file_descriptor >= 0, "no memory file");
    std::snprintf(file_path, sizeof file_path, "/proc/self/fd/%d", file_descriptor);
    SetUpFfmpeg();
    return 0;
}

static bool WriteFile(const uint8_t *data, size_t size)
{
    return ftruncate(file_descriptor, 0) == 0 &&
           pwrite(file_descriptor, data, size, 0) == static_cast<ssize_t>(size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16 || !WriteFile(data, size))
        return 0;
    InputFile *input = OpenInputFile(file_path);
    Require(input != nullptr, "the memory file does not open");
    SoundFileInfo info = {};
    void *state = FFMPEG_READER.open(input, file_path, &info);
    if (state != nullptr) {
        Require(info.frames > 0, "a stream of no length was opened");
        Require(info.format.rate > 0 && info.format.channels >= 1 && info.format.channels <= 8,
                "a format no device plays was opened");
        std::vector<int16_t> chunk(4096 * static_cast<size_t>(info.format.channels));
        while (FFMPEG_READER.read(state, chunk.data(), 4096) > 0) {
        }
        FFMPEG_READER.close(state);
    }
    CloseInputFile(input);
    return 0;
}
