"""Headless Chromium for the tests of the HTML report: the DOM after the
page's scripts ran, measures of its layout, and a screenshot."""

import base64
import hashlib
import html
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import pytest

CANDIDATES = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable")


def chromium():
    """The path of a Chromium binary, or None."""
    for name in CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


def require_chromium():
    path = chromium()
    if path is None:
        pytest.skip(
            "no Chromium found (%s): install Debian's chromium to render the HTML report"
            % ", ".join(CANDIDATES)
        )
    return path


def _run(args, timeout=120):
    with tempfile.TemporaryDirectory(prefix="chromium-") as profile:
        command = [
            require_chromium(),
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--no-first-run",
            "--disable-extensions",
            "--hide-scrollbars",
            "--user-data-dir=%s" % profile,
            *args,
        ]
        result = subprocess.run(
            command, capture_output=True, timeout=timeout, env=dict(os.environ, HOME=profile)
        )
    if result.returncode != 0:
        raise AssertionError(
            "chromium failed (%d): %s" % (result.returncode, result.stderr.decode()[-2000:])
        )
    return result


def dump_dom(page):
    """The page's DOM as Chromium serialises it after loading it."""
    return _run(["--dump-dom", Path(page).resolve().as_uri()]).stdout.decode("utf-8")


def measure(page, script, width=1200, height=900):
    """The JSON value that ``script`` (a JavaScript expression) has once the
    page is laid out in a window ``width`` pixels wide.

    The expression runs in a script added at the end of a copy of the page,
    allowed by adding its hash to the page's own Content-Security-Policy
    (which stays in force); its value is written into the DOM as JSON."""
    code = (
        "document.body.setAttribute('data-measured', "
        "JSON.stringify((function () { return %s; })()));" % script
    )
    digest = base64.b64encode(hashlib.sha256(code.encode("utf-8")).digest()).decode("ascii")
    text = Path(page).read_text(encoding="utf-8")
    text, allowed = re.subn(r"script-src ", "script-src 'sha256-%s' " % digest, text, count=1)
    assert allowed == 1, "the page has no script-src in its Content-Security-Policy"
    text = text.replace("</body>", "<script>%s</script>\n</body>" % code, 1)
    with tempfile.TemporaryDirectory(prefix="measure-") as folder:
        copy = Path(folder) / "page.html"
        copy.write_text(text, encoding="utf-8")
        dom = _run(
            ["--window-size=%d,%d" % (width, height), "--dump-dom", copy.as_uri()]
        ).stdout.decode("utf-8")
    found = re.search(r'data-measured="([^"]*)"', dom)
    assert found is not None, "the measuring script did not run"
    return json.loads(html.unescape(found.group(1)))


def screenshot(page, png, width=1280, height=1600):
    """Writes a PNG screenshot of the page's first ``height`` pixels."""
    _run(
        [
            "--screenshot=%s" % png,
            "--window-size=%d,%d" % (width, height),
            Path(page).resolve().as_uri(),
        ]
    )
    return Path(png)


def ink(png):
    """The fraction of pixels that are not (near) white, and the number of
    distinct colours: a blank page gives 0 and 1."""
    from matplotlib.image import imread

    image = imread(str(png))[..., :3]
    dark = np.any(image < 0.9, axis=-1)
    colours = np.unique((image * 255).astype(np.uint8).reshape(-1, 3), axis=0).shape[0]
    return float(dark.mean()), colours
