"""The report of a run as every output sees it: one entry per model, in the words of its format.

A ``ModelEntry`` is format-agnostic: the model's file, whether it was
reported, its summary (plain JSON values, see ``Analysis.summary``) or its
error, the figures of the page as SVG text, and the outputs' text of the
summary where a worker rendered it (``texts``, see ``outputs.Rendering``).  The terminal table, the
JSON document and lines, the page, the CSVs and the figures render entries
or the summaries they hold; ``ModelEntry.vocabulary`` says what rows and
columns are called.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from dornvex_models.formats import Vocabulary, vocabulary
from dornvex_models.system import StrPath


@dataclass
class ModelEntry:
    """One model of a run: ``index`` is its place among the models given."""

    index: int
    file: str
    ok: bool
    summary: dict[str, Any] | None = None
    error: str | None = None
    svg: dict[str, str] | None = None
    texts: dict[str, str] | None = None

    @classmethod
    def of_result(cls, index: int, path: StrPath, result: Mapping[str, Any]) -> ModelEntry:
        """The entry of a worker's result (``{"ok", "summary" | "error", "svg",
        "texts"}``)."""
        return cls(
            index=index,
            file=str(path),
            ok=bool(result["ok"]),
            summary=result.get("summary"),
            error=result.get("error"),
            svg=result.get("svg"),
            texts=result.get("texts"),
        )

    @property
    def vocabulary(self) -> Vocabulary:
        return vocabulary((self.summary or {}).get("format", ""))

    def as_mapping(self) -> dict[str, Any]:
        """``{"file", "ok", "error", "summary", "svg"}``: what the page and the
        summary CSV take."""
        return {
            "file": self.file,
            "ok": self.ok,
            "error": self.error,
            "summary": self.summary,
            "svg": self.svg,
        }
