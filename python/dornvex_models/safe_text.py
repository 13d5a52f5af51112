"""Model text as data: names shown on a terminal, in rich, in figures and JSON, never run.

Names of rows, columns and models, file names and the messages of reading
libraries come from files that anyone can write.  Wherever such text is
shown it must be shown, not interpreted:

- on a terminal, control characters (ESC sequences set window titles or
  clear the screen) and bidirectional overrides are replaced by visible
  escapes (``printable``);
- rich parses ``[...]`` as markup: text goes to rich as a ``Text`` object
  (``rich_text``) or escaped (``rich_markup``);
- matplotlib parses ``$...$`` as mathtext: ``figure_text`` escapes ``$``;
- JSON keeps every name exactly, but has no NaN or infinity:
  ``json_value`` writes non-finite numbers as the strings ``"nan"``,
  ``"inf"`` and ``"-inf"``, which ``float()`` reads back.
"""

import math
import re
from typing import TYPE_CHECKING, Any

from dornvex_models.errors import optional

if TYPE_CHECKING:
    from rich.text import Text

# C0 and C1 controls (tab and newline included: a name is one line), DEL,
# line and paragraph separators, and the marks that reorder text.
_CONTROL = re.compile(
    "[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]"
)
_CONTROL_MULTILINE = re.compile(
    "[\x00-\x09\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]"
)


def _escape(match: "re.Match[str]") -> str:
    code = ord(match.group())
    return "\\x%02x" % code if code < 0x100 else "\\u%04x" % code


def printable(text: object, multiline: bool = False) -> str:
    """``text`` with every control character written as an escape such as
    ``\\x1b`` or ``\\u202e``; newlines are kept when ``multiline``."""
    pattern = _CONTROL_MULTILINE if multiline else _CONTROL
    return pattern.sub(_escape, str(text))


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
    """``printable(text)`` with ``$`` escaped, so that matplotlib does not
    read it as mathtext."""
    return printable(text).replace("$", r"\$")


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
