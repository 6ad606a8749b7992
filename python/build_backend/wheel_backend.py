"""Builds the norvanepym wheel with nothing but the standard library (a build backend, PEP 517).

The package is pure Python, so a wheel is its files plus the metadata files the wheel format
asks for; no download of a build tool is needed, and `pip install ./python` works offline.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "norvanepym"


def _project() -> dict:
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    try:
        import tomllib  # Python 3.11 and later

        return tomllib.loads(text)["project"]
    except ImportError:
        # Older Pythons: the [project] table holds only simple "key = string" lines.
        table = text.split("[project]", 1)[1].split("\n[", 1)[0]
        return dict(re.findall(r'^(\w[\w-]*)\s*=\s*"([^"]*)"', table, re.MULTILINE))


def _metadata(project: dict) -> str:
    return (
        "Metadata-Version: 2.1\n"
        "Name: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
        % (project["name"], project["version"], project.get("description", ""),
           project.get("requires-python", ""))
    )


def _package_files():
    """(path in the wheel, path on disk) of every file of the package."""
    directory = os.path.join(_ROOT, _PACKAGE)
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.isfile(path) and (name.endswith(".py") or name == "py.typed"):
            yield "%s/%s" % (_PACKAGE, name), path


def _write_wheel(wheel_directory: str, files) -> str:
    project = _project()
    stem = "%s-%s" % (project["name"], project["version"])
    dist_info = stem + ".dist-info"
    filename = stem + "-py3-none-any.whl"
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as wheel:

        def add(archive_name: str, data: bytes) -> None:
            wheel.writestr(archive_name, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            records.append("%s,sha256=%s,%d" % (archive_name, digest.decode(), len(data)))

        for archive_name, data in files:
            add(archive_name, data)
        add(dist_info + "/METADATA", _metadata(project).encode())
        add(dist_info + "/WHEEL",
            b"Wheel-Version: 1.0\nGenerator: wheel_backend\nRoot-Is-Purelib: true\n"
            b"Tag: py3-none-any\n")
        records.append(dist_info + "/RECORD,,")
        wheel.writestr(dist_info + "/RECORD", "\n".join(records) + "\n")
    return filename


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = []
    for archive_name, path in _package_files():
        with open(path, "rb") as f:
            files.append((archive_name, f.read()))
    return _write_wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file that puts this directory on sys.path: edits take effect without reinstalling.
    return _write_wheel(wheel_directory, [(_PACKAGE + ".pth", (_ROOT + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    stem = "%s-%s" % (project["name"], project["version"])
    filename = stem + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as sdist:
        for relative in ["pyproject.toml", "build_backend/wheel_backend.py"]:
            sdist.add(os.path.join(_ROOT, relative), "%s/%s" % (stem, relative))
        for archive_name, path in _package_files():
            sdist.add(path, "%s/%s" % (stem, archive_name))
        info = tarfile.TarInfo("%s/PKG-INFO" % stem)
        data = _metadata(project).encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return filename
