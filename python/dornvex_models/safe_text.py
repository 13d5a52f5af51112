"""Model text as data: names shown on a terminal, in rich, in figures and JSON, never run.

Names of rows, columns and models, file names and the messages of reading
libraries come from files that anyone can write.  Wherever such text is
shown it must be shown, not interpreted:

- on a terminal and in the HTML page, control characters (ESC sequences
  set window titles or clear the screen), the marks that reorder text
  (``report-\u202egnp.exe`` shows as ``report-exe.png``), the invisible
  format characters and lone surrogates (which no file can hold as UTF-8)
  are replaced by visible escapes (``printable``);
- in a CSV file a cell that begins with ``=``, ``+``, ``-``, ``@``, a tab or
  a carriage return is a formula to a spreadsheet: such a text cell is
  written with a leading ``'`` (``spreadsheet_text``), which spreadsheets
  take as "text"; numbers are written as they are;
- in figures and file names a name longer than ``NAME_LIMIT`` characters
  is shortened (``shortened``, ``bounded_stem``); the JSON keeps it whole;
- rich parses ``[...]`` as markup: text goes to rich as a ``Text`` object
  (``rich_text``) or escaped (``rich_markup``);
- matplotlib parses ``$...$`` as mathtext: ``figure_text`` escapes ``$``;
- JSON keeps every name exactly, but has no NaN or infinity:
  ``json_value`` writes non-finite numbers as the strings ``"nan"``,
  ``"inf"`` and ``"-inf"``, which ``float()`` reads back.
"""

import hashlib
import math
import re
from typing import TYPE_CHECKING, Any

from dornvex_models.errors import optional

if TYPE_CHECKING:
    from rich.text import Text

# C0 and C1 controls (tab and newline included: a name is one line), DEL,
# line and paragraph separators, the marks that reorder text, the
# invisible format characters (zero widths, word joiner, byte order mark)
# and lone surrogates.
_INVISIBLE = (
    "\x7f-\x9f\u061c\u180e\u200b-\u200f\u2028\u2029\u202a-\u202e\u2060-\u2069"
    "\ufeff\ufff9-\ufffb\ud800-\udfff"
)
_CONTROL = re.compile("[\x00-\x1f%s]" % _INVISIBLE)
_CONTROL_MULTILINE = re.compile("[\x00-\x09\x0b-\x1f%s]" % _INVISIBLE)

#: names longer than this (in characters) are shortened in figures and file names
NAME_LIMIT = 80
#: the most bytes (UTF-8) of a model's stem in the names of its files
STEM_BYTES = 100
#: the first characters of a CSV cell that a spreadsheet reads as a formula
_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def _escape(match: "re.Match[str]") -> str:
    code = ord(match.group())
    return "\\x%02x" % code if code < 0x100 else "\\u%04x" % code


def printable(text: object, multiline: bool = False) -> str:
    """``text`` with every control character written as an escape such as
    ``\\x1b`` or ``\\u202e``; newlines are kept when ``multiline``."""
    pattern = _CONTROL_MULTILINE if multiline else _CONTROL
    return pattern.sub(_escape, str(text))


def spreadsheet_text(text: str) -> str:
    """A CSV text cell that spreadsheets take as text: ``'`` before a
    cell that begins with ``=``, ``+``, ``-``, ``@``, a tab or a carriage
    return."""
    return "'" + text if text.startswith(_FORMULA_STARTS) else text


def csv_text(text: object) -> str:
    """A name or message as a CSV text cell: ``printable`` and
    ``spreadsheet_text``."""
    return spreadsheet_text(printable(text))


def shortened(text: str, limit: int = NAME_LIMIT) -> str:
    """``text`` if it has at most ``limit`` characters, else its start and
    end around an ellipsis, ``limit`` characters in all."""
    if len(text) <= limit:
        return text
    tail = limit // 4
    return text[: limit - tail - 1] + "\u2026" + text[len(text) - tail :]


def bounded_stem(stem: str, limit: int = STEM_BYTES) -> str:
    """``stem`` if its UTF-8 form has at most ``limit`` bytes, else its
    start cut at a character and ``~`` and eight hexadecimal digits of its
    SHA-256, so that long stems stay distinct."""
    data = stem.encode("utf-8", "surrogatepass")
    if len(data) <= limit:
        return stem
    digest = hashlib.sha256(data).hexdigest()[:8]
    head = data[: limit - 9].decode("utf-8", "ignore")
    return "%s~%s" % (head, digest)


def rich_markup(text: object, multiline: bool = False) -> str:
    """``printable(text)`` escaped for use inside rich markup."""
    markup = optional("rich.markup", "rich", "the report command")
    escaped: str = markup.escape(printable(text, multiline))
    return escaped


def rich_text(text: object, multiline: bool = False, style: str = "") -> "Text":
    """A rich ``Text`` of ``printable(text)``: rich shows it as it is."""
    rich = optional("rich.text", "rich", "the report command")
    shown: Text = rich.Text(printable(text, multiline), style=style)
    return shown


def figure_text(text: object) -> str:
    """``printable(text)``, shortened to ``NAME_LIMIT`` characters, with
    ``$`` escaped, so that matplotlib does not read it as mathtext."""
    return shortened(printable(text)).replace("$", r"\$")


def json_value(value: Any) -> Any:
    """``value`` with every non-finite float replaced by ``"nan"``, ``"inf"``
    or ``"-inf"`` and NumPy scalars and arrays made plain Python values;
    dicts, lists and tuples are converted recursively."""
    if isinstance(value, dict):
        return {str(k): json_value(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_value(v) for v in value]
    if isinstance(value, (bool, str, int)) or value is None:
        return value
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    tolist = getattr(value, "tolist", None)  # NumPy scalars and arrays
    if tolist is not None:
        return json_value(tolist())
    raise TypeError("not a JSON value: %r" % type(value).__name__)
