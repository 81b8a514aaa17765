// The guest's control player: a plain waveOut program, to be heard beside the release.
//
// It plays the 16-bit PCM WAVE file that PLAYONCE_CONTROL_FILE names as the simplest program
// does: the whole file in one block, a quarter second of silence after it (so that Wine's end of
// the stream drops silence, not sound), then it sleeps the file's length and exits. It waits for
// every call as long as the call takes: what it hears is what a slow system gives a program that
// never gives up.
#include <windows.h>

#include <mmsystem.h>

namespace {

constexpr DWORD TAIL_MS = 250;

// The file, whole, in memory; nullptr if it cannot be read.
BYTE *ReadWhole(const char *path, DWORD *size)
{
    HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    *size = GetFileSize(file, nullptr);
    auto *bytes = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), 0, *size));
    DWORD read = 0;
    bool whole = bytes != nullptr && ReadFile(file, bytes, *size, &read, nullptr) && read == *size;
    CloseHandle(file);
    return whole ? bytes : nullptr;
}

DWORD Read32(const BYTE *at)
{
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<DWORD>(at[3]) << 24);
}

// The chunk named `id` after the RIFF header: its start and size, or nullptr.
const BYTE *FindChunk(const BYTE *file, DWORD size, const char *id, DWORD *chunk_size)
{
    for (DWORD at = 12; at + 8 <= size; at += 8 + ((Read32(file + at + 4) + 1) & ~1u)) {
        if (memcmp(file + at, id, 4) == 0) {
            *chunk_size = Read32(file + at + 4);
            return file + at + 8;
        }
    }
    return nullptr;
}

void Play(const WAVEFORMATEX *format, const BYTE *data, DWORD data_size)
{
    DWORD tail =
        format->nAvgBytesPerSec * TAIL_MS / 1000 / format->nBlockAlign * format->nBlockAlign;
    auto *block =
        static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, data_size + tail));
    HWAVEOUT device = nullptr;
    if (block == nullptr ||
        waveOutOpen(&device, WAVE_MAPPER, format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
        return;
    memcpy(block, data, data_size);
    WAVEHDR header = {};
    header.lpData = reinterpret_cast<LPSTR>(block);
    header.dwBufferLength = data_size + tail;
    waveOutPrepareHeader(device, &header, sizeof header);
    waveOutWrite(device, &header, sizeof header);
    Sleep(static_cast<DWORD>(static_cast<ULONGLONG>(data_size + tail) * 1000 /
                             format->nAvgBytesPerSec));
}

}  // namespace

extern "C" [[noreturn]] void PlayControl()
{
    char path[MAX_PATH];
    DWORD size = 0;
    DWORD format_size = 0;
    DWORD data_size = 0;
    BYTE *file = GetEnvironmentVariableA("PLAYONCE_CONTROL_FILE", path, MAX_PATH) - 1 < MAX_PATH
                     ? ReadWhole(path, &size)
                     : nullptr;
    const BYTE *format = file ? FindChunk(file, size, "fmt ", &format_size) : nullptr;
    const BYTE *data = file ? FindChunk(file, size, "data", &data_size) : nullptr;
    if (format != nullptr && data != nullptr && format_size >= 16 &&
        data + data_size <= file + size)
        Play(reinterpret_cast<const WAVEFORMATEX *>(format), data, data_size);
    ExitProcess(0);
}
