#!/usr/bin/env bash
# Writes the FFmpeg fuzzer's seeds: 50 ms of a tone in each container and codec only the FFmpeg
# reader plays, made by FFmpeg's own encoders. Usage: bash make_ffmpeg_seeds.sh corpus/ffmpeg
set -euo pipefail
out="$1"
mkdir -p "$out"
make() {
    local name="$1" rate="$2" channels="$3"
    shift 3
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=f=440:r=$rate:d=0.05" -ac "$channels" \
        -fflags +bitexact -flags:a +bitexact "$@" "$out/$name"
}
make aac.m4a 44100 2 -c:a aac -b:a 32k
make aac.aac 22050 1 -c:a aac -b:a 32k
make alac.m4a 44100 2 -c:a alac
make alac.caf 48000 1 -c:a alac
make wma.wma 22050 1 -c:a wmav2 -b:a 32k
make opus.webm 48000 2 -c:a libopus -b:a 24k
make vorbis.mka 22050 1 -c:a libvorbis
make flac.mka 8000 2 -c:a flac
make wavpack.wv 8000 1 -c:a wavpack
make tta.tta 8000 2 -c:a tta
make ac3.ac3 48000 2 -c:a ac3 -b:a 64k
make eac3.eac3 44100 1 -c:a eac3 -b:a 64k
make speex.spx 8000 1 -c:a libspeex
