"""The result of ``analyse``: one part per analysis, the LP ranges, the times, the summary."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from dornvex_models.errors import MissingExtraError
from dornvex_models.formats import vocabulary
from dornvex_models.system import ConstraintSystem

from .answers.results import StructuralAnswers
from .determinable import DeterminableVariables
from .echelon import EchelonForm
from .fva import FvaResult
from .groups import FreeVariableGroups
from .parts import ANSWERS_STAGE, FVA_STAGE, PARTS
from .properties import ConstraintProperties
from .tightening import BoundTightening

if TYPE_CHECKING:
    from matplotlib.figure import Figure


@dataclass(repr=False)
class Analysis:
    """The result of ``analyse``: one part per analysis (None for a stage
    that was not run), ``answers`` (the complete answers, see ``analyse``),
    ``fva`` with ``fva=True``, the wall-clock ``seconds``
    of each stage, and ``summary``, a dict of plain JSON values derived from
    the parts."""

    system: ConstraintSystem
    determinable: DeterminableVariables | None = None
    properties: ConstraintProperties | None = None
    groups: FreeVariableGroups | None = None
    echelon: EchelonForm | None = None
    tightening: BoundTightening | None = None
    fva: FvaResult | None = None
    answers: StructuralAnswers | None = None
    seconds: dict[str, float] = field(default_factory=dict)

    def __repr__(self) -> str:
        parts = [p.attribute for p in PARTS if getattr(self, p.attribute) is not None]
        if self.answers is not None:
            parts.append(ANSWERS_STAGE)
        if self.fva is not None:
            parts.append(FVA_STAGE)
        return "Analysis(%r, parts=%s)" % (self.system, "+".join(parts) or "none")

    def figures(self, dpi: int = 100) -> dict[str, Figure]:
        """The figures of this result as matplotlib ``Figure`` objects:
        ``{"sparsity": ..., "groups": ..., "bounds": ...}`` (``report.figures``)."""
        from dornvex_models.report.figures import figures

        return figures(self.system, self, dpi)

    def _repr_html_(self) -> str | None:
        """The model's section of the HTML report (a notebook shows it);
        None (the plain ``repr`` instead) without Jinja2."""
        from dornvex_models.report.html import analysis_html

        try:
            return analysis_html(self)
        except MissingExtraError:
            return None

    # what the figures are drawn from
    @property
    def group_columns(self) -> NDArray[np.int64]:
        return self.groups.group_columns if self.groups else np.zeros(0, dtype=np.int64)

    @property
    def bounds_after(self) -> NDArray[np.float32] | None:
        return self.tightening.float32_after if self.tightening else None

    @property
    def summary(self) -> dict[str, Any]:
        s = self.system
        words = vocabulary(s.format)
        out = {
            "name": s.name,
            "format": s.format,
            "rows": s.rows,
            "columns": s.columns,
            "nonzeros": s.nonzeros,
            "equality_rows": int(s.equality_rows().size),
            "row_kind": words.row,
            "column_kind": words.column,
            "seconds": dict(self.seconds),
        }
        for p in PARTS:
            part = getattr(self, p.attribute)
            out[p.summary_key] = part.summary() if part is not None else None
        if self.answers is not None:
            out[ANSWERS_STAGE] = self.answers.summary(s.column_names)
        if self.fva is not None:
            out[FVA_STAGE] = self.fva.summary(self.tightening)
        return out
