"""The bounds CSV of ``dornvex report --bounds FILE.csv``.

One row per variable, in the model's order, under the header
``name,lower,upper,tightened_lower,tightened_upper`` (and ``fva_min,fva_max``
when the LP ranges were computed): the model's own bounds and the safe
tightened bounds (``safe_bounds``), as float64 values written with the
shortest text that reads back to the same value (``inf``, ``-inf``,
``nan``).  Names are written as data: control characters escaped, and a
name that a spreadsheet would take as a formula (it begins with ``=``,
``+``, ``-``, ``@``, a tab or a carriage return) after a ``'``
(``safe_text.csv_text``); the numbers are written as they are.

With several models each gets its own file: ``FILE-STEM.csv``, STEM being the
model's file name without its endings, made unique as for the figures.
"""

import csv
import os
from typing import Any, Optional, Protocol

import numpy as np

from dornvex_models.output_files import write_atomically
from dornvex_models.safe_text import csv_text


def bounds_path(given: str, stem: str, per_model: bool) -> str:
    """The CSV file of the model with figure stem ``stem``."""
    if not per_model:
        return str(given)
    base, ending = os.path.splitext(str(given))
    return "%s-%s%s" % (base, stem, ending or ".csv")


def _text(value: float) -> str:
    return repr(float(value))


class _Exported(Protocol):
    @property
    def file_lower(self) -> np.ndarray: ...

    @property
    def file_upper(self) -> np.ndarray: ...

    @property
    def lower(self) -> np.ndarray: ...

    @property
    def upper(self) -> np.ndarray: ...


class _Tightening(Protocol):
    @property
    def column_names(self) -> Any: ...

    @property
    def exported(self) -> _Exported: ...


class _Ranges(Protocol):
    @property
    def minimum(self) -> np.ndarray: ...

    @property
    def maximum(self) -> np.ndarray: ...


class Bounded(Protocol):
    """What the CSV is written from (an ``Analysis``)."""

    @property
    def tightening(self) -> Optional[_Tightening]: ...

    @property
    def fva(self) -> Optional[_Ranges]: ...


def write_bounds_csv(path: str, analysis: Bounded) -> None:
    t = analysis.tightening
    assert t is not None, "the analysis has no bound tightening"
    e = t.exported
    fva = analysis.fva
    header = ["name", "lower", "upper", "tightened_lower", "tightened_upper"]
    if fva is not None:
        header += ["fva_min", "fva_max"]

    def write(temporary: str) -> None:
        with open(temporary, "w", newline="", encoding="utf-8") as f:
            out = csv.writer(f)
            out.writerow(header)
            for k, name in enumerate(t.column_names):
                row = [csv_text(name)] + [
                    _text(v[k]) for v in (e.file_lower, e.file_upper, e.lower, e.upper)
                ]
                if fva is not None:
                    row += [_text(fva.minimum[k]), _text(fva.maximum[k])]
                out.writerow(row)

    write_atomically(path, write)
