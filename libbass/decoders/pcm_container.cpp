// IsPcmContainer: the file's first bytes against each container's signature.
#include "libbass/decoders/pcm_container.h"

#include <string.h>

namespace {

// Wave64's first GUID, "riff" and its own tail.
constexpr unsigned char WAVE64_RIFF[16] = {'r',  'i',  'f',  'f',  0x2e, 0x91, 0xcf, 0x11,
                                           0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};

// Compares only the text's own length, without its terminator, from the offset; every call below
// stays within the 16-byte header (offset 0 or 8, four letters).
bool At(const unsigned char *header, size_t offset, const char *text)
{
    return memcmp(header + offset, text, strlen(text)) == 0;
}

}  // namespace

bool IsPcmContainer(ReadAtFunction read_at, void *file)
{
    unsigned char header[16];
    // A file shorter than 16 bytes is never taken as a container, even one whose first four bytes
    // match.
    if (read_at(file, 0, header, sizeof header) != sizeof header)
        return false;
    bool riff = At(header, 0, "RIFF") || At(header, 0, "RIFX") || At(header, 0, "RF64");
    // RIFF, RIFX and RF64 need WAVE at byte 8, FORM needs AIFF or AIFC there; .snd alone suffices,
    // and Wave64 must match all 16 bytes.
    return (riff && At(header, 8, "WAVE")) ||
           (At(header, 0, "FORM") && (At(header, 8, "AIFF") || At(header, 8, "AIFC"))) ||
           At(header, 0, ".snd") || memcmp(header, WAVE64_RIFF, sizeof WAVE64_RIFF) == 0;
}
