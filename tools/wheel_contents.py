#!/usr/bin/env python3
"""What a repaired wheel carries: the licence texts of its libraries, and
the glibc it needs. Runs inside the build root, whose packages the carried
libraries were copied from.

    tools/wheel_contents.py add-licences WHEEL [--linked ARCHIVE...] [--embedded WHAT=PACKAGE...]
    tools/wheel_contents.py check WHEEL --tag TAG --reach TAG [--linked ARCHIVE...] [--embedded WHAT=PACKAGE...]

add-licences puts the licence texts of every library the wheel carries
into its .dist-info/licenses/<package>/: for each shared object under
*.libs/ the copyright file of the Debian package it was copied from, and
for each static ARCHIVE linked into the extension the one of the package
that installed it, or else the texts of the install prefix it sits in
(PREFIX/share/doc/NAME/: the copyright file and any upstream licence, as
tools/wheel-curl.sh and tools/wheel-icu.sh leave them), and for each WHAT
built into the extension from the data of a Debian PACKAGE (the root
certificates of ca-certificates) that package's. The common licences
those files refer to (/usr/share/common-licenses/NAME) go to
licenses/common-licenses/NAME, and licenses/LIBRARIES says which library
came from which package. The wheel is rewritten in place, its RECORD with
it, with the mode any new file gets (0644 under the usual umask).

check fails unless every carried library, ARCHIVE and WHAT has its licence
texts in the wheel, with the common licences they name, the wheel's mode is
that of a new file, the extension modules
export nothing but their entry points (what they link statically stays
theirs: their ICU, say, cannot meet another ICU in the process), the
highest GLIBC symbol version that any object of the wheel needs is within
TAG (auditwheel's verdict on the wheel), and TAG is within REACH (the
oldest systems the wheel is for). It prints the wheel's size, its ELF
objects and the highest GLIBC, GLIBCXX and CXXABI versions needed, each
with the object that asks for it.
"""

import argparse
import base64
import csv
import glob
import hashlib
import io
import os
import re
import stat
import subprocess
import sys
import tempfile
import zipfile


def fail(message):
    sys.exit("wheel-check: " + message)


def version_key(version):
    return tuple(int(n) for n in version.split("."))


def tag_glibc(tag):
    match = re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag)
    if not match:
        fail("not a manylinux tag: %s" % tag)
    return "%s.%s" % match.groups()


def dist_info(names):
    [folder] = {n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")}
    return folder


def original_name(carried):
    """auditwheel names a copied library NAME-HASH.EXT after the file NAME.EXT."""
    return re.sub(r"-[0-9a-f]{8}(?=\.)", "", os.path.basename(carried), count=1)


def package_of(path):
    """The Debian package that installed PATH, or that installed a file of
    PATH's name (a glob, for libraries known by name only)."""
    done = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    owners = set()
    for line in done.stdout.splitlines():
        packages, _, found = line.partition(": ")
        if os.path.basename(found) == os.path.basename(path) and not packages.startswith("diversion "):
            owners.update(p.strip().split(":")[0] for p in packages.split(","))
    if len(owners) > 1:
        fail("%s belongs to several packages: %s" % (path, ", ".join(sorted(owners))))
    return owners.pop() if owners else None


def package_version(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return done.stdout.strip()


def package_licence(package):
    return package, package_version(package), {"copyright": "/usr/share/doc/%s/copyright" % package}


def licence_source(name, path_or_glob):
    """(package or prefix name, version, {file name: path}) of one library's
    licence texts."""
    package = package_of(path_or_glob)
    if package is not None:
        return package_licence(package)
    if not os.path.isabs(path_or_glob):
        fail("no package of the build root holds %s (for %s)" % (path_or_glob[2:], name))
    prefix = os.path.dirname(os.path.dirname(path_or_glob))
    found = sorted(glob.glob(os.path.join(prefix, "share", "doc", "*", "copyright")))
    if len(found) != 1:
        fail("no package and no single copyright file under %s/share/doc for %s" % (prefix, name))
    folder = os.path.dirname(found[0])
    version_file = os.path.join(prefix, ".version")
    version = open(version_file).read().strip() if os.path.exists(version_file) else ""
    return os.path.basename(folder), version, {f: os.path.join(folder, f) for f in os.listdir(folder)}


def carried(names):
    """The libraries a wheel carries: (name in the wheel, how to find the original)."""
    out = []
    for name in names:
        folder = name.split("/")[0]
        if folder.endswith(".libs") and not name.endswith("/"):
            out.append((name, "*/" + original_name(name)))
    return out


COMMON_LICENCES = "/usr/share/common-licenses"


def common_licences(copyright_text):
    found = re.findall(rb"/usr/share/common-licenses/([A-Za-z0-9+_-]+(?:[.][0-9]+)*)", copyright_text)
    return {name.decode() for name in found}


def linked_into_extension(archives):
    return [("%s (linked into the extension)" % os.path.basename(a), a) for a in archives]


def licence_sources(names, linked, embedded):
    """[(what the wheel holds, (package, version, {file name: path}))] for
    its carried libraries, the archives `linked` and the data `embedded`
    (WHAT=PACKAGE) in its extension."""
    sources = [(name, licence_source(name, find)) for name, find in carried(names) + linked_into_extension(linked)]
    for item in embedded:
        what, _, package = item.partition("=")
        if not what or not package:
            fail("--embedded takes WHAT=PACKAGE, not %s" % item)
        if not package_version(package):
            fail("%s (for %s) is not installed" % (package, what))
        sources.append(("%s (built into the extension)" % what, package_licence(package)))
    return sources


def new_file_mode():
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, "sha256=" + digest, str(len(data))]


def add_licences(wheel, linked, embedded):
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        info = dist_info(names)
        libraries = licence_sources(names, linked, embedded)
        sources = {}
        index = ["# Each library of this wheel, and the data built into it, with the",
                 "# package it comes from, whose licence texts are in",
                 "# licenses/<package>/: its copyright file and any upstream licence",
                 "# text that came with it.", ""]
        for name, (package, version, texts) in libraries:
            if not os.path.isfile(texts["copyright"]):
                fail("%s (of %s) has no copyright file at %s" % (package, name, texts["copyright"]))
            sources[package] = texts
            index.append("%s\t%s %s" % (name, package, version))
        added = {"%s/licenses/%s/%s" % (info, package, text): open(path, "rb").read()
                 for package, texts in sorted(sources.items()) for text, path in sorted(texts.items())}
        # Debian's copyright files name the common licences by their path
        # on a Debian system; the texts go along, at the same place under
        # licenses/.
        for name in sorted({n for data in list(added.values()) for n in common_licences(data)}):
            text = os.path.join(COMMON_LICENCES, name)
            if os.path.isfile(text):
                added["%s/licenses/common-licenses/%s" % (info, name)] = open(text, "rb").read()
        added["%s/licenses/LIBRARIES" % info] = ("\n".join(index) + "\n").encode()

        record_name = info + "/RECORD"
        rows = [r for r in csv.reader(io.StringIO(z.read(record_name).decode())) if r and r[0] not in added]
        rows = [r for r in rows if r[0] != record_name]
        rows += [record_line(n, d) for n, d in added.items()] + [[record_name, "", ""]]
        record = io.StringIO()
        csv.writer(record, lineterminator="\n").writerows(rows)

        fd, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(wheel)), suffix=".whl")
        os.close(fd)
        with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as out:
            for item in z.infolist():
                if item.filename != record_name and item.filename not in added:
                    out.writestr(item, z.read(item.filename))
            for name, data in added.items():
                out.writestr(name, data)
            out.writestr(record_name, record.getvalue())
    # mkstemp made it 0600: readable by its owner alone, unlike the wheel
    # it replaces and any file pip writes.
    os.chmod(temporary, new_file_mode())
    os.replace(temporary, wheel)
    print("wheel-check: licence texts of %d packages for %d libraries added"
          % (len(sources), len(libraries)))


def needed_versions(path):
    """{prefix: (highest version, symbol)} of the GLIBC, GLIBCXX and CXXABI
    symbol versions that the object's undefined symbols ask for."""
    dump = subprocess.run(["objdump", "-T", path], capture_output=True, text=True, check=True).stdout
    highest = {}
    for line in dump.splitlines():
        if "*UND*" not in line:
            continue
        match = re.search(r"\b(GLIBC|GLIBCXX|CXXABI)_(\d+(?:\.\d+)*)\b", line)
        if match:
            prefix, version = match.groups()
            if prefix not in highest or version_key(version) > version_key(highest[prefix][0]):
                highest[prefix] = (version, line.split()[-1])
    return highest


def defined_dynamic_symbols(path):
    dump = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return [line.split()[-1] for line in dump.splitlines() if line.strip()]


def check(wheel, tag, reach, linked, embedded):
    with tempfile.TemporaryDirectory() as scratch:
        with zipfile.ZipFile(wheel) as z:
            z.extractall(scratch)
            names = z.namelist()
        info = dist_info(names)

        missing = []
        for name, (package, _, texts) in licence_sources(names, linked, embedded):
            for text in texts:
                path = os.path.join(scratch, info, "licenses", package, text)
                if not os.path.isfile(path) or os.path.getsize(path) == 0:
                    missing.append("%s (%s/%s)" % (name, package, text))
        if missing:
            fail("no licence text in the wheel for %s" % ", ".join(missing))
        licences = os.path.join(scratch, info, "licenses")
        named = set()
        for text in glob.glob(os.path.join(licences, "*", "*")):
            named.update(common_licences(open(text, "rb").read()))
        absent = sorted(n for n in named if os.path.isfile(os.path.join(COMMON_LICENCES, n))
                        and not os.path.isfile(os.path.join(licences, "common-licenses", n)))
        if absent:
            fail("copyright files refer to common licences the wheel lacks: %s" % ", ".join(absent))
        mode = stat.S_IMODE(os.stat(wheel).st_mode)
        if mode != new_file_mode():
            fail("the wheel has mode %04o, not %04o as a new file here" % (mode, new_file_mode()))

        objects, installed, highest = 0, 0, {}
        for root, _, files in os.walk(scratch):
            for f in files:
                path = os.path.join(root, f)
                installed += os.path.getsize(path)
                with open(path, "rb") as handle:
                    if handle.read(4) != b"\x7fELF":
                        continue
                objects += 1
                where = os.path.relpath(path, scratch)
                if not where.split(os.sep)[0].endswith(".libs"):
                    exported = [sym for sym in defined_dynamic_symbols(path) if not sym.startswith("PyInit_")]
                    if exported:
                        fail("%s exports %d symbols besides its module entries, e.g. %s"
                             % (where, len(exported), ", ".join(exported[:3])))
                for prefix, (version, symbol) in needed_versions(path).items():
                    if prefix not in highest or version_key(version) > version_key(highest[prefix][0]):
                        highest[prefix] = (version, symbol, where)

    print("wheel-check: %s: %.1f MB, %.1f MB installed, %d ELF objects"
          % (os.path.basename(wheel), os.path.getsize(wheel) / 1e6, installed / 1e6, objects))
    for prefix in ("GLIBC", "GLIBCXX", "CXXABI"):
        if prefix in highest:
            version, symbol, where = highest[prefix]
            print("wheel-check: needs %s_%s at most (%s of %s)" % (prefix, version, symbol, where))
    glibc = highest.get("GLIBC", ("0", "", ""))
    if version_key(glibc[0]) > version_key(tag_glibc(tag)):
        fail("%s needs GLIBC_%s (%s), more than its tag %s allows" % (glibc[2], glibc[0], glibc[1], tag))
    if version_key(tag_glibc(tag)) > version_key(tag_glibc(reach)):
        fail("the wheel is tagged %s, beyond %s: it would not install where it is meant to" % (tag, reach))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("action", choices=["add-licences", "check"])
    parser.add_argument("wheel")
    parser.add_argument("--linked", action="append", default=[], help="a static archive linked into the extension")
    parser.add_argument("--embedded", action="append", default=[],
                        help="WHAT=PACKAGE: data of a Debian package built into the extension")
    parser.add_argument("--tag", help="the platform tag auditwheel gives the wheel")
    parser.add_argument("--reach", help="the newest platform tag the wheel may need")
    args = parser.parse_args()
    if args.action == "add-licences":
        add_licences(args.wheel, args.linked, args.embedded)
    else:
        if not args.tag or not args.reach:
            parser.error("check needs --tag and --reach")
        check(args.wheel, args.tag, args.reach, args.linked, args.embedded)


if __name__ == "__main__":
    main()
