"""SBML models through libSBML: the file checked and parsed, libSBML's messages sorted.

``read_sbml`` reads a file: the untrusted-file checks (a regular file, the
bounded decompression, the XML nesting and entities checked by expat before
libSBML's recursive parser sees it), libSBML's parse, its errors taken as
warnings or refusals (``_messages``), and the system built by
``sbml_system``; the writer of tightened models is ``sbml_write``'s.
"""

from __future__ import annotations

import json
import os
import re
import signal
import tempfile
import xml.parsers.expat
from collections.abc import Sequence
from types import ModuleType
from typing import Any, NoReturn

from dornvex_models.errors import ModelReadError
from dornvex_models.safe_text import printable
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import Reader, one_error
from .files import CHUNK, ReadLimits, check_readable, plain_copy
from .sbml_system import BOUNDARY_CONVENTIONS, DEFAULT_SBML, SBMLOptions, SystemReading
from .sbml_write import SBML_DIGITS, libsbml_module, sbml_value, sbml_writer

__all__ = [
    "BOUNDARY_CONVENTIONS",
    "DEFAULT_SBML",
    "SBML_DIGITS",
    "SBMLOptions",
    "read_sbml",
    "sbml_value",
    "sbml_writer",
]

#: the libSBML errors that are not warnings: the file could not be read
#: (ids below 1000: unreadable, out of memory, the parser's own failures) or
#: its XML did not parse (a bad character, token, tag, entity, prefix or
#: UTF-8 sequence, an early end, content that cannot be interpreted), so
#: libSBML may have read only part of the model.  A missing or odd XML
#: declaration or DOCTYPE (1001-1004) and the attribute-level XML errors
#: are warnings (a type mismatch in an attribute the system needs refuses,
#: see ``_SYSTEM_ATTRIBUTES``).
_XML_UNPARSED = frozenset(
    (*range(1000), *range(1005, 1015), 1017, 1024, 1027, 1028, 1029, 1030, 1033)
)
#: attributes whose value the system depends on: a value of the wrong type
#: (libSBML reads it as its default) refuses the file
_SYSTEM_ATTRIBUTES = ("stoichiometry", "denominator", "reversible", "boundaryCondition")
_TYPE_MISMATCH = re.compile(r"\b(\w+) (\w+) attribute must")


class _XMLRefusedError(Exception):
    pass


def _scan_is_sure(plain: str, limits: ReadLimits) -> bool:
    """Whether the native scan of the markup (``xml_nesting``) is sure that
    the document nests no deeper than the limit and declares no DTD (so no
    entities): then nothing in it is what ``_check_xml`` refuses."""
    from dornvex_models.native import module as native  # loaded by the analyses anyway

    try:
        sure, deepest = native.xml_nesting(os.fsencode(plain))
    except OSError:
        return False
    return bool(sure) and deepest <= limits.max_xml_depth


def _check_xml(path: StrPath, plain: str, limits: ReadLimits) -> tuple[str, int] | None:
    """Reads the XML document once with expat, which does not recurse, before
    libSBML (whose parser does) sees it: refuses nesting deeper than
    ``limits.max_xml_depth`` and entity declarations (SBML uses none; they
    are how a small file expands into a huge one).  Returns None for a
    well-formed document (or one in an encoding expat does not know), else
    expat's complaint and its line.

    The nesting is followed element by element only where the quick scan of
    the markup (``_scan_is_sure``) is not sure that it stays within the
    limit; expat's pass is the same either way."""
    return _expat_pass(path, plain, limits, not _scan_is_sure(plain, limits))


def _expat_pass(
    path: StrPath, plain: str, limits: ReadLimits, nesting: bool
) -> tuple[str, int] | None:
    """``_check_xml``'s pass, following the nesting element by element
    where ``nesting``."""
    parser = xml.parsers.expat.ParserCreate()
    parser.ordered_attributes = True
    depth = [0]
    limit = limits.max_xml_depth

    def start(name: str, attributes: list[str]) -> None:
        depth[0] += 1
        if depth[0] > limit:
            raise _XMLRefusedError(
                "XML elements nested deeper than %d, the limit (--max-xml-depth)" % limit
            )

    def end(name: str) -> None:
        depth[0] -= 1

    def entity(name: str, *args: object) -> NoReturn:
        raise _XMLRefusedError(
            "the document declares the XML entity %r; SBML uses no entity declarations"
            % printable(name)
        )

    if nesting:
        parser.StartElementHandler = start
        parser.EndElementHandler = end
    parser.EntityDeclHandler = entity
    try:
        with open(plain, "rb") as f:
            while True:
                chunk = f.read(CHUNK)
                parser.Parse(chunk, not chunk)
                if not chunk:
                    break
    except _XMLRefusedError as e:
        raise ModelReadError(path, str(e), parser.CurrentLineNumber) from None
    except xml.parsers.expat.ExpatError as e:
        return "not well-formed XML (%s)" % xml.parsers.expat.ErrorString(e.code), e.lineno
    except (LookupError, ValueError):
        pass  # an encoding expat does not know: libSBML reads it or says why not
    return None


#: whether the check may run in a process of its own beside libSBML's parse
#: (``check_beside_parse``)
_BESIDE = [False]


def check_beside_parse(enabled: bool) -> None:
    """Lets the reader run expat's pass of ``_check_xml`` in a forked
    process while libSBML parses, for documents of which the quick scan is
    sure (nothing in them is refused by the check, whose verdict on their
    well-formedness is then needed only after the parse).  For the
    command's worker processes: a library user's process is not forked."""
    _BESIDE[0] = enabled and hasattr(os, "fork")


class _Check:
    """``_check_xml``'s verdict on a document: taken at once, before
    libSBML sees the file, or, where ``check_beside_parse`` allows and the
    scan is sure, by a forked process while libSBML parses (``verdict``
    waits for it; where that process gave no verdict, the check runs
    here)."""

    def __init__(self, path: StrPath, plain: str, limits: ReadLimits) -> None:
        self.path, self.plain, self.limits = path, plain, limits
        self.pid = 0
        self.done: tuple[tuple[str, int] | None] | None = None
        sure = _scan_is_sure(plain, limits)
        if not (sure and _BESIDE[0]):
            self.done = (_expat_pass(path, plain, limits, not sure),)
            return
        self.pipe, out = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the child: the pass, its verdict on the pipe, and nothing else
            try:
                os.close(self.pipe)
                os.write(out, json.dumps(_expat_pass(path, plain, limits, False)).encode())
            finally:
                os._exit(0)
        os.close(out)

    def verdict(self) -> tuple[str, int] | None:
        if self.done is None:
            self.done = (self._child_verdict(),)
        return self.done[0]

    def _child_verdict(self) -> tuple[str, int] | None:
        chunks = []
        try:
            while True:
                chunk = os.read(self.pipe, 1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
        finally:
            os.close(self.pipe)
            _, status = os.waitpid(self.pid, 0)
            self.pid = 0
        if status == 0 and chunks:
            got = json.loads(b"".join(chunks))
            return None if got is None else (str(got[0]), int(got[1]))
        return _expat_pass(self.path, self.plain, self.limits, False)

    def close(self) -> None:
        """Ends the forked process, if any is left (on leaving early)."""
        if self.pid:
            os.close(self.pipe)
            os.kill(self.pid, signal.SIGKILL)  # its verdict is not needed any more
            os.waitpid(self.pid, 0)
            self.pid = 0


def read_sbml(
    path: StrPath, limits: ReadLimits | None = None, options: SBMLOptions | None = None
) -> ConstraintSystem:
    """An SBML model (levels 1, 2 and 3), optionally gzip-compressed.

    Rows are the species (boundary species have none unless
    ``options.boundary`` is ``"exchange"``), columns the reactions, entries
    the net stoichiometry (products minus reactants; a species whose net
    coefficient is 0 is not stored); every constraint is the steady state
    0 = 0.  Flux bounds come from FBC version 2 (``lowerFluxBound`` /
    ``upperFluxBound`` parameters), FBC version 1 (``fluxBound`` elements)
    or, without the FBC package, the kinetic-law parameters
    ``LOWER_BOUND`` and ``UPPER_BOUND`` (in any case); a lower bound that
    is not given is 0 for an irreversible reaction (``reversible="false"``)
    and -inf otherwise, an upper bound that is not given is inf.

    libSBML's errors that leave the system as the file states it (id
    syntax, missing or unknown attributes, empty lists, formulas, units,
    notes) do not refuse the file: they are in the system's ``warnings``,
    one line per kind, and all of them in ``reading``.  Refused, naming the
    element and the line: XML that does not parse, a reaction with an
    undeclared species, a stoichiometry, bound or ``reversible`` that is not
    a number (or boolean), an id declared twice.
    """
    opts = options or DEFAULT_SBML
    read: Reader = one_error(lambda p, lim: _read(p, lim, opts))
    return read(path, limits)


def _read(path: StrPath, limits: ReadLimits, options: SBMLOptions) -> ConstraintSystem:
    libsbml = libsbml_module("reading SBML files")
    check_readable(path)
    with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
        plain = plain_copy(path, tmp, limits)
        check = _Check(path, plain, limits)
        try:
            doc = libsbml.readSBMLFromFile(plain)
            malformed = check.verdict()
        finally:
            check.close()
    messages = _messages(path, doc, libsbml, malformed)
    model = doc.getModel()
    if model is None:
        raise ModelReadError(path, "the SBML document holds no model")
    return SystemReading(path, doc, model, messages, options).system(_message_lines(messages))


def _reason(e: Any, libsbml: ModuleType) -> str:
    message = e.getMessage().strip()
    reason = message.splitlines()[0] if message else e.getShortMessage()
    if e.getErrorId() == libsbml.XMLFileUnreadable:
        return "not readable as SBML"
    if e.getShortMessage() and e.getShortMessage() not in reason:
        reason = "%s: %s" % (e.getShortMessage(), reason)
    return reason


def _messages(
    path: StrPath, doc: Any, libsbml: ModuleType, malformed: tuple[str, int] | None
) -> list[dict[str, Any]]:
    """libSBML's errors as JSON objects; raises ModelReadError for the
    first that makes the file unreadable (XML that does not parse, a fatal
    error) or a value of the wrong type in an attribute the system needs."""
    errors = [
        doc.getError(i)
        for i in range(doc.getNumErrors())
        if doc.getError(i).getSeverity() >= libsbml.LIBSBML_SEV_ERROR
    ]
    fatal = [
        e
        for e in errors
        if e.getSeverity() >= libsbml.LIBSBML_SEV_FATAL or e.getErrorId() in _XML_UNPARSED
    ]
    if malformed is not None or fatal:
        if fatal or errors:
            e = (fatal or errors)[0]
            reason = _reason(e, libsbml)
            more = len(fatal or errors) - 1
            if more:
                reason += " (and %d more errors)" % more
            raise ModelReadError(path, reason, e.getLine() or None)
        assert malformed is not None
        raise ModelReadError(path, malformed[0], malformed[1] or None)
    out = []
    for e in errors:
        if e.getErrorId() == libsbml.XMLAttributeTypeMismatch:
            m = _TYPE_MISMATCH.search(e.getMessage())
            if m is not None and m.group(2) in _SYSTEM_ATTRIBUTES:
                raise ModelReadError(
                    path,
                    "the %s of a <%s> is not a %s (%s)"
                    % (
                        m.group(2),
                        m.group(1),
                        "boolean"
                        if m.group(2) in ("reversible", "boundaryCondition")
                        else "number",
                        e.getShortMessage(),
                    ),
                    e.getLine() or None,
                )
        out.append(
            {
                "id": int(e.getErrorId()),
                "severity": e.getSeverityAsString(),
                "category": e.getCategoryAsString(),
                "line": int(e.getLine()) or None,
                "kind": e.getShortMessage(),
                "message": e.getMessage().strip(),
            }
        )
    return out


def _message_lines(messages: Sequence[dict[str, Any]]) -> list[str]:
    """One warning line per kind of libSBML message, with its count and first line."""
    kinds: dict[str, list[Any]] = {}
    for m in messages:
        k = kinds.setdefault(m["kind"] or "error %d" % m["id"], [0, m["line"]])
        k[0] += 1
    return [
        "libSBML: %s (%d%s); read all the same"
        % (kind, count, ", first on line %d" % line if line else "")
        for kind, (count, line) in kinds.items()
    ]
