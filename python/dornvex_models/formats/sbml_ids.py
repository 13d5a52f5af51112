"""The names SBML models are shown under: the ids as cobrapy and the model databases write them.

SBML ids must follow the SId syntax (letters, digits and ``_``, not
starting with a digit), so the tools that write models for cobrapy encode
their ids: a type prefix (``R_`` for reactions, ``M_`` for species, ``G_``
for gene products) and any other character as ``__N__``, N its decimal
code point (``M_glc__D_e`` is ``glc__D_e``; ``R_a__45__b`` is ``a-b``).
``cobrapy_id`` undoes that as cobrapy's reader does: the escapes are
decoded first, leftmost first and without overlapping, and then one
prefix is removed (``R_R_x`` is ``R_x``).  Two departures keep every name
usable: an escape that would give no character, a surrogate, a control,
format, private-use or unassigned character, or a space is left as
written (cobrapy cannot read such models at all), and an id that is its
prefix alone (``R_``) stays as it is rather than becoming empty.
"""

from __future__ import annotations

import re
import unicodedata
from collections.abc import Sequence

#: the id conventions ``read_sbml`` knows: the names as cobrapy writes them, or the file's own
ID_CONVENTIONS = ("cobrapy", "sbml")
#: the prefixes of the kinds of SBML element
REACTION_PREFIX = "R_"
SPECIES_PREFIX = "M_"
GENE_PREFIX = "G_"

_ESCAPE = re.compile(r"__([0-9]{1,7})__")


def _character(match: re.Match[str]) -> str:
    code = int(match.group(1))
    if code > 0x10FFFF:
        return match.group(0)
    c = chr(code)
    if unicodedata.category(c)[0] in "CZ":  # controls, surrogates, unassigned, spaces
        return match.group(0)
    return c


def cobrapy_id(sid: str, prefix: str) -> str:
    """The id ``sid`` (of an element whose type prefix is ``prefix``) as
    cobrapy writes it: ``__N__`` escapes decoded, then one ``prefix``
    removed."""
    text = _ESCAPE.sub(_character, sid) if "__" in sid else sid
    if text.startswith(prefix) and len(text) > len(prefix):
        return text[len(prefix) :]
    return text


def cobrapy_ids(ids: Sequence[str], prefix: str) -> list[str]:
    """``cobrapy_id`` of each id."""
    return [cobrapy_id(s, prefix) for s in ids]


def first_repeated(names: Sequence[str]) -> str | None:
    """The first name that occurs twice in ``names`` (None: all differ)."""
    seen: set[str] = set()
    for n in names:
        if n in seen:
            return n
        seen.add(n)
    return None
