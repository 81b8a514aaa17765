// LAST_RESORT_READER on POSIX: FFmpeg's reader, a module beside this library, loaded the first time
// no other reader takes a file, so that no other file's start pays for FFmpeg's libraries.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>

#include "libbass/decoders/format_reader.h"

namespace {

constexpr char MODULE_NAME[] = "libbass_ffmpeg.so";
constexpr char ENTRY_NAME[] = "BassFfmpegReader";

pthread_once_t load_once = PTHREAD_ONCE_INIT;
const FormatReader *module_reader = nullptr;

// The module's path, in the folder this code was loaded from; false where that is not known
// (a bare name would send dlopen searching the system's folders).
bool ModulePath(char *path, size_t size)
{
    Dl_info info = {};
    if (dladdr(reinterpret_cast<void *>(&ModulePath), &info) == 0 || info.dli_fname == nullptr)
        return false;
    const char *slash = strrchr(info.dli_fname, '/');
    if (slash == nullptr)
        return false;
    auto folder = static_cast<size_t>(slash + 1 - info.dli_fname);
    if (folder + sizeof MODULE_NAME > size)
        return false;
    memcpy(path, info.dli_fname, folder);
    memcpy(path + folder, MODULE_NAME, sizeof MODULE_NAME);
    return true;
}

// Where the module, or FFmpeg under it, is missing, no file is read through it.
void LoadModule()
{
    char path[PATH_MAX];
    void *module = ModulePath(path, sizeof path) ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    void *entry = module == nullptr ? nullptr : dlsym(module, ENTRY_NAME);
    if (entry != nullptr)
        module_reader = reinterpret_cast<const FormatReader *(*)()>(entry)();
    else if (module != nullptr)
        dlclose(module);
}

void *Open(InputFile *input, const char *path, SoundFileInfo *info)
{
    pthread_once(&load_once, LoadModule);
    return module_reader == nullptr ? nullptr : module_reader->open(input, path, info);
}

int64_t Read(void *state, int16_t *samples, int64_t frames)
{
    return module_reader->read(state, samples, frames);
}

void Close(void *state)
{
    module_reader->close(state);
}

}  // namespace

const FormatReader LAST_RESORT_READER = {Open, Read, Close};
