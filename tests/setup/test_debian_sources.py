#!/usr/bin/python3
# The fetch of Debian's source packages for BASS.dll, run against a stand-in mirror.
"""Each case runs cmake/debian-sources.sh with stand-ins for apt-get, apt-cache, dpkg-source and
dpkg-query on its PATH, over a mirror made here: every package has one whole revision, except
the case's own, whose revisions the index lists with their hashes while the mirror serves
what the case says (a file missing or altered). Checks the revision taken, what was said and
how it ended."""

import hashlib
import os
import subprocess
import tempfile
import unittest
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "cmake", "debian-sources.sh")
PACKAGES = ["libogg", "libvorbis", "opus", "opusfile", "flac", "mpg123", "ffmpeg"]
TESTED = "ffmpeg"

# The index is MIRROR/NAME/VERSION/index ("FILE SIZE HASH" lines); the served files lie beside it.
STAND_IN = r"""#!/bin/bash
# The package asked for is the last word, NAME=VERSION.
version_of() { local pin="${@: -1}"; echo "${pin#*=}"; }
name_of() { local pin="${@: -1}"; echo "${pin%%=*}"; }
case "$(basename "$0")" in
apt-cache)
    name="${@: -1}"
    for dir in "$MIRROR/$name"/*/; do dir="${dir%/}"; echo "Version: ${dir##*/}"; done ;;
apt-get)
    case " $* " in
    *" update "*) exit 0 ;;
    *" --print-uris "*)
        index="$MIRROR/$(name_of "$@")/$(version_of "$@")/index"
        [[ -f "$index" ]] || exit 100
        while read -r file size hash; do
            echo "'http://mirror/$file' $file $size SHA256:$hash"
        done < "$index" ;;
    *" --download-only "*)
        dir="$MIRROR/$(name_of "$@")/$(version_of "$@")"
        status=0
        while read -r file size hash; do
            if [[ -f "$dir/$file" ]]; then cp "$dir/$file" .; else status=100; fi
        done < "$dir/index"
        exit $status ;;
    esac ;;
dpkg-source) mkdir -p "${@: -1}" ;;
dpkg-query) [[ -z "$INSTALLED" ]] || echo "$INSTALLED" ;;
esac
"""


@dataclass
class Revision:
    version: str
    missing: list = field(default_factory=list)  # the suffixes of files the mirror lacks
    altered: list = field(default_factory=list)  # of files it serves changed


@dataclass
class Case:
    name: str
    revisions: list
    taken: str = None  # the revision in versions.txt; None: the fetch fails
    said: list = field(default_factory=list)  # in what it writes on stderr
    installed: str = ""  # the Linux libraries' "source version", for dpkg-query


CASES = [
    Case("the newest revision, whole", [Revision("7:7.1.6-0+deb13u1"), Revision("7:7.1.5-0")],
         taken="7.1.6-0+deb13u1"),
    Case("the newest lacks its Debian tarball (a security update not yet mirrored)",
         [Revision("7:7.1.6-0+deb13u1", missing=[".debian.tar.xz"]), Revision("7:7.1.5-0")],
         taken="7.1.5-0",
         said=["ffmpeg 7:7.1.6-0+deb13u1 cannot be had whole",
               "7.1.5-0 is fetched, the installed Linux libraries are of 7:7.1.6-0+deb13u1"],
         installed="ffmpeg 7:7.1.6-0+deb13u1"),
    Case("the newest lacks only its upstream signature", [
        Revision("1.32.10-1", missing=[".orig.tar.xz.asc"]), Revision("1.32.9-1")],
         taken="1.32.10-1"),
    Case("revisions ordered as Debian orders them, not as text", [
        Revision("1.9-1"), Revision("1.10-1"), Revision("1.10~rc1-1")], taken="1.10-1"),
    Case("a file altered on the mirror stops the build", [
        Revision("7:7.1.6-0", altered=[".orig.tar.xz"]), Revision("7:7.1.5-0")],
         said=["does not match its SHA-256"]),
    Case("no revision whole", [Revision("2-1", missing=[".dsc"]),
                               Revision("1-1", missing=[".orig.tar.xz"])],
         said=["no revision of the source package ffmpeg"]),
]

SUFFIXES = [".dsc", ".orig.tar.xz", ".orig.tar.xz.asc", ".debian.tar.xz"]


def make_revision(mirror, name, revision):
    folder = os.path.join(mirror, name, revision.version)
    os.makedirs(folder)
    bare = revision.version.split(":", 1)[-1]
    with open(os.path.join(folder, "index"), "w") as index:
        for suffix in SUFFIXES:
            file = f"{name}_{bare}{suffix}"
            content = f"{name} {bare} {suffix}\n".encode()
            index.write(f"{file} {len(content)} {hashlib.sha256(content).hexdigest()}\n")
            if suffix in revision.missing:
                continue
            with open(os.path.join(folder, file), "wb") as served:
                served.write(content + (b"changed" if suffix in revision.altered else b""))


class DebianSourcesTest(unittest.TestCase):
    def test_takes_the_newest_revision_the_mirror_holds_whole(self):
        for case in CASES:
            with self.subTest(case.name), tempfile.TemporaryDirectory() as scratch:
                result, versions = self.fetch(scratch, case)
                said = result.stderr
                if case.taken is None:
                    self.assertNotEqual(result.returncode, 0, f"{case.name}: {said}")
                    self.assertIsNone(versions, case.name)
                else:
                    self.assertEqual(result.returncode, 0, f"{case.name}: {said}")
                    self.assertIn(f"{TESTED} {case.taken}\n", versions, case.name)
                    self.assertIn("libogg 1.0-1\n", versions, case.name)
                for words in case.said:
                    self.assertIn(words, said, case.name)

    @staticmethod
    def fetch(scratch, case):
        mirror, bin_dir = os.path.join(scratch, "mirror"), os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        for name in PACKAGES:
            for revision in case.revisions if name == TESTED else [Revision("1.0-1")]:
                make_revision(mirror, name, revision)
        for tool in ("apt-get", "apt-cache", "dpkg-source", "dpkg-query"):
            path = os.path.join(bin_dir, tool)
            with open(path, "w") as stand_in:
                stand_in.write(STAND_IN)
            os.chmod(path, 0o755)
        environment = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", MIRROR=mirror,
                           INSTALLED=case.installed)
        cache = os.path.join(scratch, "cache")
        result = subprocess.run(["bash", SCRIPT, cache], env=environment, capture_output=True,
                                text=True, timeout=60)
        versions = os.path.join(cache, "versions.txt")
        if not os.path.exists(versions):
            return result, None
        with open(versions) as text:
            return result, text.read()


if __name__ == "__main__":
    unittest.main()
