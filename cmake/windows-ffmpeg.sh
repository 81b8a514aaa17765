#!/usr/bin/env bash
# Cross-builds FFmpeg's audio subset as static mingw-w64 libraries for one Windows target, once.
#
# Usage: windows-ffmpeg.sh TRIPLE SOURCE_TREE OUT_DIR
#   TRIPLE       i686-w64-mingw32 or x86_64-w64-mingw32
#   SOURCE_TREE  Debian's ffmpeg source package, unpacked (debian-sources.sh)
#   OUT_DIR      receives include/ and lib/ (libavformat.a, libavcodec.a, libswresample.a,
#                libavutil.a)
# LGPL only: no GPL or nonfree parts, no external libraries, nothing but what the reader needs
# (the audio decoders, demuxers and parsers of the formats the Linux module plays). Plain C
# throughout: the reader runs FFmpeg's decoders without its processor-specific kernels
# (SetUpFfmpeg), so that every processor gives the same samples; its assembly is not built.
# The build is kept in PLAYONCE_FFMPEG_CACHE (/var/cache/playonce-ffmpeg, or
# ~/.cache/playonce-ffmpeg where that cannot be written) under a hash of everything that goes
# into it: this script, the source tree and the compiler. A fresh clone on the same machine
# copies it.
set -euo pipefail

if [[ $# != 3 ]]; then
    echo "usage: windows-ffmpeg.sh TRIPLE SOURCE_TREE OUT_DIR" >&2
    exit 2
fi
triple="$1"
source_tree="$(cd "$2" && pwd)"
out="$(mkdir -p "$3" && cd "$3" && pwd)"

fail() {
    echo "windows-ffmpeg: $*" >&2
    exit 1
}

# The containers of the Linux module's list, and the codecs that those carry. Where FFmpeg has two
# decoders of a codec, the one Debian's build picks first: fixed-point MP1 and MP2, float MP3.
DEMUXERS=(mov matroska asf aac ac3 eac3 dts truehd mlp wv tta ape tak shorten mpc mpc8 caf ogg
    amr)
DECODERS=(aac aac_latm alac amrnb amrwb ape dca ac3 eac3 mlp truehd flac opus vorbis speex
    mp1 mp2 mp3float wavpack tta tak shorten mpc7 mpc8 wmav1 wmav2 wmapro wmalossless
    'pcm_[fsu]*' pcm_alaw pcm_mulaw adpcm_ima_qt adpcm_ima_wav adpcm_ms)
PARSERS=(aac aac_latm ac3 amr dca flac mlp mpegaudio opus tak vorbis)

case "$triple" in
i686-*)
    # Any SSE2 processor, SSE arithmetic as on x86-64, the stack realigned: as the other
    # decoders are built.
    arch=x86 cpu=i686 arch_flags="-msse2 -mfpmath=sse -mstackrealign"
    ;;
x86_64-*) arch=x86_64 cpu=x86-64 arch_flags="" ;;
*) fail "unknown target $triple" ;;
esac

# BASS.dll keeps only what it calls (--gc-sections): a section per function, no unwind tables.
# Not a section per variable: mingw's GCC then writes zeroed variables out as data, and FFmpeg's
# transform tables (filled in at run time) would take megabytes of the file instead of none.
flags="-ffunction-sections -fno-asynchronous-unwind-tables -D_FORTIFY_SOURCE=0 $arch_flags"

join() {
    local IFS=,
    echo "$*"
}

# No threads (audio decoding needs none, and they would bring mingw's pthreads), no probes of the
# building machine (--disable-autodetect: no zlib, no system libraries; pkg-config sees none), no
# programs, devices, filters, network or hardware acceleration. libswresample stays: the Opus
# decoder resamples its SILK layer with it. -O2 rather than FFmpeg's -O3: a smaller DLL, the
# same arithmetic (no option here lets GCC reorder floating-point sums).
configure_ffmpeg() {
    PKG_CONFIG_LIBDIR= PKG_CONFIG_PATH= \
        "$source_tree/configure" --prefix="$1" --enable-cross-compile --cross-prefix="$triple-" \
        --target-os=mingw32 --arch="$arch" --cpu="$cpu" --pkg-config=pkg-config \
        --enable-static --disable-shared --disable-autodetect --disable-everything \
        --disable-programs --disable-doc --disable-network --disable-avdevice \
        --disable-avfilter --disable-swscale --disable-postproc \
        --disable-pthreads --disable-w32threads --disable-debug --optflags=-O2 --disable-x86asm \
        --enable-demuxer="$(join "${DEMUXERS[@]}")" --enable-decoder="$(join "${DECODERS[@]}")" \
        --enable-parser="$(join "${PARSERS[@]}")" --extra-cflags="$flags"
}

# Everything the build depends on, as one short hash: the source tree's every file too, so that
# a tree changed by hand (the LGPL's right to replace the library) is built afresh.
input_key() {
    {
        cat "$0"
        (cd "$source_tree" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
        "$triple-gcc" --version | head -n 1
    } | sha256sum | cut -c1-16
}

cache_root() {
    local root="${PLAYONCE_FFMPEG_CACHE:-/var/cache/playonce-ffmpeg}"
    if mkdir -p "$root" 2> /dev/null && [[ -w "$root" ]]; then
        echo "$root"
    else
        root="${XDG_CACHE_HOME:-$HOME/.cache}/playonce-ffmpeg"
        mkdir -p "$root" && echo "$root"
    fi
}

# BCrypt, which configure takes wherever it finds it (no option turns it off), serves only
# av_get_random_seed, which no decoder calls; with it, BASS.dll would import bcrypt.dll, whose
# loading under Wine loads GnuTLS in every run. The seed then comes from the clock instead.
without_bcrypt() {
    sed -i 's/^#define HAVE_BCRYPT 1$/#define HAVE_BCRYPT 0/' config.h
    grep -q '^#define HAVE_BCRYPT 0$' config.h
}

build_into() {
    local prefix="$1" work="$1.build" log="$1.log"
    rm -rf "$prefix" "$work"
    mkdir -p "$work"
    echo "windows-ffmpeg: $triple: building FFmpeg's audio subset (log: $log)"
    (cd "$work" && configure_ffmpeg "$prefix" && without_bcrypt &&
        env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -j"$(nproc)" &&
        env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make install) > "$log" 2>&1 ||
        { tail -n 60 "$log" >&2; fail "the build failed (whole log: $log)"; }
    rm -rf "$work"
}

root="$(cache_root)"
built="$root/$triple-$(input_key)"
exec 9>"$root/.lock-$triple"
flock 9 # two builds at once: the second finds the first's result
if [[ ! -f "$built/complete" ]]; then
    build_into "$built"
    touch "$built/complete"
fi
rm -rf "${out:?}/include" "${out:?}/lib"
mkdir -p "$out"
cp -R "$built/include" "$built/lib" "$out/"
