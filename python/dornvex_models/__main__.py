"""``python -m dornvex_models`` runs the ``dornvex`` command."""

from .cli import run

run()
